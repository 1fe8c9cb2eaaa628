#include "support.h"

#include <fstream>
#include <random>
#include <sstream>

namespace corvane::test {

void InTempDir::SetUp() {
    previous_ = fs::current_path();
    std::random_device rd;
    dir_ =
        fs::temp_directory_path() / ("corvane-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
}

void InTempDir::TearDown() {
    fs::current_path(previous_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

ReportList::ReportList(std::initializer_list<std::string> lines) : lines_(lines) {
    bind();
}
ReportList::ReportList(std::vector<std::string> lines) : lines_(std::move(lines)) {
    bind();
}

void ReportList::bind() {
    originals_ = lines_;
    pointers_.clear();
    for (const auto &l : lines_)
        pointers_.push_back(l.c_str());
    original_pointers_ = pointers_;
    report_.count = static_cast<int32_t>(lines_.size());
    report_.lines = pointers_.empty() ? nullptr : pointers_.data();
}

bool ReportList::unchanged() const {
    return report_.count == static_cast<int32_t>(originals_.size()) && lines_ == originals_ &&
           pointers_ == original_pointers_ &&
           (pointers_.empty() ? report_.lines == nullptr : report_.lines == pointers_.data());
}

Moment fixed_moment() {
    return Moment{2026, 12, 20, 10, 30, 0};
}
Moment fixed_clock() {
    return fixed_moment();
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        ADD_FAILURE() << "can't read " << path;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

}  // namespace corvane::test
