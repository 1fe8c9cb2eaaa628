// The library tests' shared fixtures: a temporary current directory, report
// lists from strings, a fixed clock and file helpers.
#include "support.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

namespace corvane::test {

// The real flush runs but its result is dropped, so the writer sees an error although the bytes
// may well be on the disk.
const FileOps kFailingSync{[](Native handle, const fs::path &path) {
    kSystemFileOps.sync(handle, path);
    return EIO;
}};

// The current directory belongs to the whole process, so these tests can't share a process with
// others running at the same time. Two random numbers in the name keep parallel test processes
// apart.
void InTempDir::SetUp() {
    previous_ = fs::current_path();
    std::random_device rd;
    dir_ =
        fs::temp_directory_path() / ("corvane-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
}

// The directory must be left before it is deleted, since Windows refuses to remove a current
// directory. The error code keeps a failed removal from throwing.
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

// Must run after lines_ is filled, and lines_ must not change afterwards: the pointers lead into
// its strings. A copied ReportList would still point into the source object's strings.
void ReportList::bind() {
    // A separate copy of the texts, so a write through the borrowed pointers shows up as a
    // difference.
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

// kFixedDay and the folder names written out in the tests spell this date, so they have to change
// together.
Moment fixed_moment() {
    return Moment{2026, 12, 20, 10, 30, 0};
}
Moment fixed_clock() {
    return fixed_moment();
}

uint32_t crc_of(std::string_view bytes) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string hex8(uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(value));
    return buf;
}

// The checksum covers the eight placeholder zeros too. The text must have at least eight
// characters, or the subtraction wraps around.
std::string with_crc_trailer(const std::string &first_pass) {
    return first_pass.substr(0, first_pass.size() - 8) + hex8(crc_of(first_pass));
}

std::string join(std::initializer_list<std::string_view> parts) {
    std::string joined;
    for (std::string_view part : parts)
        joined.append(part);
    return joined;
}

// As 7 and 16 share no factor, each full block of 16 characters holds every digit once, and i / 16
// shifts the next block by one. Seed 0 starts 07E5.
std::string sample_text(size_t length, int seed) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text(length, '0');
    for (size_t i = 0; i < length; ++i)
        text[i] = digits[(i * 7 + static_cast<size_t>(seed) * 5 + i / 16) % 16];
    return text;
}

// A missing file is reported as a failure and yields "", so it can't pass for an empty one. Binary
// mode keeps line ends as written.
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

Tree tree(const fs::path &root) {
    Tree entries;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        std::string name = entry.path().lexically_relative(root).generic_string();
        // Links are tested first because is_directory() follows them and would list a link to a
        // folder as a folder.
        if (entry.is_symlink())
            entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            entries[name + "/"] = "";
        else
            entries[name] = read_file(entry.path());
    }
    return entries;
}

std::string fields(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '|')
            out.push_back(c);
    return out;
}

std::vector<fs::path> files_below(const fs::path &dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    // A missing folder sets ec, so the loop never starts. The sort below is needed because
    // directory order is unspecified.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file())
            files.push_back(it->path());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace corvane::test
