// The tool's environment variables, read and checked in one place.
#include "environment.h"

#include <cstdlib>
#include <iterator>
#include <string_view>

#include "printable.h"
#include "run_types.h"

namespace gatetally {

namespace {

// A variable set to the empty text counts as not set, so the callers neither check it nor refuse
// it.
std::optional<std::string> value_of(const char *name) {
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    return std::string(text);
}

// Reached with a name outside the table, this throws instead of falling back to some default.
const NumberVariable &variable_named(std::string_view name) {
    for (const NumberVariable &variable : number_variables())
        if (name == variable.name)
            return variable;
    throw RunError("no environment variable of the tool is named " + std::string(name));
}

}  // namespace

const std::vector<NumberVariable> &number_variables() {
    static const std::vector<NumberVariable> variables(std::begin(kNumberVariables),
                                                       std::end(kNumberVariables));
    return variables;
}

std::optional<std::string> number_problem(const NumberVariable &variable, const std::string &text) {
    // The digit limit is checked before std::stoi, so a long value can't overflow it. With most =
    // 16 two digits are allowed: "04" passes as 4, "016" is refused for its length, and "17" for
    // its range.
    const std::size_t most_digits = std::to_string(variable.most).size();
    bool fits = !text.empty() && text.size() <= most_digits;
    for (const char c : text)
        fits = fits && c >= '0' && c <= '9';
    if (fits) {
        const int value = std::stoi(text);
        if (value >= variable.least && value <= variable.most)
            return std::nullopt;
    }
    return std::string(variable.name) + " must be " + variable.must_be + ", not \"" +
           printable(text) + "\"";
}

// The value is checked on each call, so the final std::stoi sees only digits within the range; the
// fallback is returned unchecked.
int number_from_environment(const char *name) {
    const NumberVariable &variable = variable_named(name);
    const std::optional<std::string> text = value_of(name);
    if (!text)
        return variable.fallback;
    if (const auto problem = number_problem(variable, *text))
        throw RunError(*problem);
    return std::stoi(*text);
}

// Variables that are not set are passed over, and the first bad value ends the search, so one
// message is given even when several are wrong.
std::optional<std::string> environment_problem() {
    for (const NumberVariable &variable : number_variables())
        if (const std::optional<std::string> text = value_of(variable.name))
            if (auto problem = number_problem(variable, *text))
                return problem;
    return std::nullopt;
}

}  // namespace gatetally
