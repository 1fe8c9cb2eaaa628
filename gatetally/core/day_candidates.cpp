// Reading a day's candidate exit times, for a run and a dry run.
#include "day_candidates.h"

namespace gatetally {

namespace {

// The text of an array of exit times, each element quoted.
void append_array_element(std::string &array, const char *element) {
    array.push_back(array.empty() ? '{' : ',');
    array.push_back('"');
    for (const char *c = element; *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\')
            array.push_back('\\');
        array.push_back(*c);
    }
    array.push_back('"');
}

}  // namespace

std::unordered_map<std::string, std::string> candidates_of_day(pqxx::transaction_base &work,
                                                               const Day &day) {
    const pqxx::result rows =
        work.exec_prepared("day candidates", iso_text(day), iso_text(next_day(day)));
    std::unordered_map<std::string, std::string> times;
    for (const auto &row : rows)
        append_array_element(times[row[0].c_str()], row[1].c_str());
    for (auto &entry : times)
        entry.second.push_back('}');
    return times;
}

std::unordered_map<std::string, std::string> DayCandidates::read(pqxx::connection_base &connection,
                                                                 const Day &day) {
    pqxx::work work(connection);
    auto times = candidates_of_day(work, day);
    work.commit();
    return times;
}

}  // namespace gatetally
