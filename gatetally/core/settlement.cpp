#include "settlement.h"

#include <optional>
#include <unordered_map>
#include <vector>

#include "database.h"
#include "day.h"
#include "platform.h"
#include "report_file.h"
#include "server_file.h"

namespace gatetally {

HourMinute local_hour_minute() {
    return platform::local_hour_minute();
}

namespace {

std::string trimmed(const std::string &text) {
    const char *blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// The rows of one group that its marking statement marked.
struct DetailRows {
    std::vector<std::string> carried;  // the records that go into the report file, in row order
    std::size_t marked = 0;
};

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

struct Settlement::Impl {
    explicit Impl(Clock c) : clock(std::move(c)) {}

    Clock clock;
    std::unique_ptr<Connection> connection;
    int IndexNya = 1;
    std::string PosNya;
    std::string TidX;
    // The day whose candidates are read, and its exit times as array texts
    // by POS; a POS's entry is taken by its group.
    std::optional<Day> candidates_day;
    std::unordered_map<std::string, std::string> candidates;

    void run(const RunPaths &paths, RunObserver &observer);

    void connect(const ServerSettings &settings);
    // Loads the detail rows of one POS and day by marking them, inside the
    // group's transaction `work`.
    DetailRows Load_Data(pqxx::work &work, const std::string &TidNya, const Day &TglNya,
                         const std::string &PosID);
    // Reads the candidates of a day, unless they are the ones at hand.
    void read_candidates(const Day &TglNya);
    // Writes the group's report file, then settles its marks.
    void Jalankan_VRN(pqxx::work &work, const Day &TglNya, const std::string &PosID,
                      const DetailRows &rows, const std::filesystem::path &folder);
    // Commits the group's marks once its file is on disk.
    void Load_Settle(pqxx::work &work, const std::filesystem::path &file);
};

void Settlement::Impl::connect(const ServerSettings &settings) {
    bool kept = false;
    if (connection) {
        // An open connection is kept; one that broke is opened anew.
        try {
            pqxx::nontransaction session(*connection);
            session.exec(kSessionSetup);
            kept = true;
        } catch (const pqxx::broken_connection &) {
            connection.reset();
        }
    }
    if (!kept) {
        connection = open_connection(settings);
        pqxx::nontransaction session(*connection);
        session.exec(kSessionSetup);
    }
    // The marking statement is planned on the server once a run instead of
    // once a group; prepared anew each run, so that it takes its parameter
    // types from the columns as they are now.
    connection->unprepare("marking");
    connection->prepare("marking", kMarkingStatement);
    connection->unprepare("day candidates");
    connection->prepare("day candidates", kDayCandidatesStatement);
}

void Settlement::Impl::read_candidates(const Day &TglNya) {
    if (candidates_day == TglNya)
        return;
    candidates.clear();
    candidates_day.reset();
    pqxx::work work(*connection);
    const pqxx::result rows =
        work.exec_prepared("day candidates", iso_text(TglNya), iso_text(next_day(TglNya)));
    work.commit();
    for (const auto &row : rows)
        append_array_element(candidates[row[0].c_str()], row[1].c_str());
    for (auto &entry : candidates)
        entry.second.push_back('}');
    candidates_day = TglNya;
}

DetailRows Settlement::Impl::Load_Data(pqxx::work &work, const std::string &TidNya,
                                       const Day &TglNya, const std::string &PosID) {
    TidX = trimmed(TidNya);
    // The group's exit times among the day's candidates ("{}" when it has
    // none: nothing of it is marked then).
    std::string times = "{}";
    if (auto found = candidates.find(PosID); found != candidates.end()) {
        times = std::move(found->second);
        candidates.erase(found);
    }
    pqxx::result marked = work.exec_prepared("marking", PosID, iso_text(TglNya),
                                             iso_text(next_day(TglNya)), TidX, times);
    DetailRows rows;
    rows.marked = marked.size();
    for (const auto &row : marked) {
        if (row["carried"].as<bool>())
            rows.carried.push_back(row["rep_content"].c_str());
    }
    return rows;
}

void Settlement::Impl::Jalankan_VRN(pqxx::work &work, const Day &TglNya, const std::string &PosID,
                                    const DetailRows &rows, const std::filesystem::path &folder) {
    std::string LastMID, LastTID;
    ExtMidTidFromReport(rows.carried.empty() ? std::string{} : rows.carried.front(), LastMID,
                        LastTID);
    const std::vector<std::string> &StrConten = rows.carried;
    std::int64_t TotAmt = 0;
    for (const auto &record : StrConten) {
        auto amount = ExtractAmount(record);
        if (!amount)
            throw RunError("POS " + PosID + ", day " + iso_text(TglNya) +
                           ": the amount digits (characters 57 to 64) of the report record \"" +
                           record + "\" are not hexadecimal");
        TotAmt += *amount;
    }
    if (!is_safe_name_piece(LastMID) || !is_safe_name_piece(LastTID))
        throw RunError("POS " + PosID + ", day " + iso_text(TglNya) +
                       ": the merchant or terminal identifier of the report record \"" +
                       StrConten.front() + "\" can't be part of a file name");
    const std::string FileName = report_file_name(TglNya, clock(), IndexNya, LastMID, LastTID);
    const std::string Header = report_header(StrConten.size(), TotAmt);
    try {
        save_report_file(folder, FileName, report_file_content(Header, StrConten));
    } catch (const std::exception &e) {
        throw RunError("POS " + PosID + ", day " + iso_text(TglNya) +
                       ": the report file was not saved: " + e.what());
    }
    Load_Settle(work, folder / FileName);
}

void Settlement::Impl::Load_Settle(pqxx::work &work, const std::filesystem::path &file) {
    try {
        work.commit();
    } catch (const pqxx::in_doubt_error &) {
        // Whether the marks were kept is unknown: the file stays, at worst
        // its payments are written once more by a later run.
        throw;
    } catch (...) {
        // The marks are not kept, so neither is the file that carries them.
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        throw;
    }
}

void Settlement::Impl::run(const RunPaths &paths, RunObserver &observer) {
    IndexNya = 1;
    candidates_day.reset();
    candidates.clear();
    observer.progress_position(0);

    const ServerSettings settings = read_server_file(paths.server_file);
    connect(settings);

    {
        pqxx::work work(*connection);
        work.exec(kNormalisingStatement);
        work.commit();
    }

    pqxx::result groups;
    {
        pqxx::work work(*connection);
        groups = work.exec(kGroupStatement);
        work.commit();
    }
    observer.progress_maximum(static_cast<int>(groups.size()));

    int position = 0;
    for (const auto &group : groups) {
        PosNya = group["bank_reader_tid"].c_str();
        const std::string nom = group["nom"].c_str();
        const std::string jml = group["jml"].c_str();
        if (group["tgl"].is_null()) {
            observer.log_line("POS " + PosNya + ": " + jml +
                              " pembayaran tanpa waktu keluar, dilewati");
        } else {
            const std::string tgl = group["tgl"].c_str();
            const auto day = parse_iso_day(tgl);
            if (!day)
                throw RunError("POS " + PosNya + ": unexpected day \"" + tgl +
                               "\" from the database");
            observer.log_line("POS " + PosNya);
            observer.log_line("tanggal " + short_date_text(*day));
            std::error_code ec;
            if (!std::filesystem::is_directory(paths.report_dir, ec))
                throw RunError("the report folder " + paths.report_dir.string() +
                               " does not exist (it is not created by the tool)");
            read_candidates(*day);
            pqxx::work work(*connection);
            DetailRows rows = Load_Data(work, PosNya, *day, PosNya);
            Jalankan_VRN(work, *day, PosNya, rows, paths.report_dir);
        }
        ++IndexNya;
        observer.progress_position(++position);
        if (!group["tgl"].is_null()) {
            observer.log_line("total " + nom);
            observer.log_line("jumlah " + jml);
            observer.log_line("=========================");
            observer.log_line("");
        }
    }
    candidates.clear();
    candidates_day.reset();
}

Settlement::Settlement() : Settlement(Clock{local_hour_minute}) {}
Settlement::Settlement(Clock clock) : impl_(std::make_unique<Impl>(std::move(clock))) {}
Settlement::~Settlement() = default;

namespace {

std::string one_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace

void Settlement::run(const RunPaths &paths, RunObserver &observer) {
    try {
        impl_->run(paths, observer);
    } catch (const RunError &) {
        throw;
    } catch (const pqxx::broken_connection &e) {
        throw RunError("the database connection broke: " + one_line(e.what()));
    } catch (const pqxx::failure &e) {
        throw RunError("database error: " + one_line(e.what()));
    } catch (const std::exception &e) {
        throw RunError(one_line(e.what()));
    }
}

}  // namespace gatetally
