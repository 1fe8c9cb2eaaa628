#include "frame.h"

#include "crc32.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <system_error>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvane {

namespace fs = std::filesystem;

std::string Moment::ddmmyyyy() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d%02d%04d", day, month, year);
    return buf;
}

Moment local_clock() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    return Moment{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

bool report_is_readable(const CorvaneReport *report) {
    if (report == nullptr || report->count < 0)
        return false;
    return report->count == 0 || report->lines != nullptr;
}

#if defined(_WIN32)
// Windows opens a device, not a file, for these names whatever extension
// follows ("NUL.txt" is the null device, "COM1.txt" a serial port), so a
// write there would report success without leaving a file. The stem ends at
// the first dot; spaces before it don't count. The superscript digits are
// those of the Western code page.
static bool is_device_name(std::string_view name) {
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);
    std::string upper;
    for (char c : stem)
        upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
        upper == "CONOUT$")
        return true;
    if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
        unsigned char last = static_cast<unsigned char>(upper[3]);
        return (last >= '0' && last <= '9') || last == 0xB9 || last == 0xB2 || last == 0xB3;
    }
    return false;
}
#endif

bool is_safe_base_name(std::string_view name) {
#if defined(_WIN32)
    if (is_device_name(name))
        return false;
#endif
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F)
            return false;
        switch (c) {
            case '/':
            case '\\':
            case ':':
            case '*':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|':
                return false;
            default:
                break;
        }
    }
    return true;
}

fs::path path_of(std::string_view name) {
#if defined(_WIN32)
    // As the system's own 8-bit file functions read a name: through the ANSI
    // code page, whatever C locale the calling program has set.
    if (name.empty())
        return fs::path();
    if (name.size() > static_cast<size_t>(INT_MAX))
        throw WriteFailure("name too long");
    const int size = static_cast<int>(name.size());
    const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name.data(), size, nullptr, 0);
    if (n <= 0)
        throw WriteFailure("name not in the system code page");
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name.data(), size, wide.data(), n);
    return fs::path(std::move(wide));
#else
    return fs::path(std::string(name));
#endif
}

fs::path daily_folder(std::string_view writer_folder, const Moment &moment) {
    fs::path folder = path_of(writer_folder) / moment.ddmmyyyy();
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        fs::create_directories(folder, ec);
    return folder;
}

std::optional<OutputFiles> output_files(std::string_view writer_folder, const Moment &moment,
                                        const std::string &base, std::string_view extension) {
    if (!is_safe_base_name(base))
        return std::nullopt;
    const fs::path folder = daily_folder(writer_folder, moment);
    return OutputFiles{folder / path_of(base + std::string(extension)),
                       folder / path_of(base + ".ok")};
}

std::string zero_pad(std::string_view s, size_t width) {
    std::string out;
    if (s.size() < width)
        out.assign(width - s.size(), '0');
    out.append(s);
    return out;
}

std::string zero_pad(int64_t value, size_t width) {
    return zero_pad(std::to_string(value), width);
}

std::string_view cut(std::string_view s, size_t first, size_t last) {
    if (first == 0 || first > s.size() || last < first)
        return {};
    return s.substr(first - 1, last - first + 1);
}

static std::FILE *open_file(const fs::path &path, const char *mode) {
#if defined(_WIN32)
    std::wstring wmode(mode, mode + std::char_traits<char>::length(mode));
    return _wfopen(path.c_str(), wmode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

// Sets the length of an open file: cuts it, or extends it with zeros.
static bool set_length(std::FILE *file, uint64_t length) {
#if defined(_WIN32)
    return _chsize_s(_fileno(file), static_cast<__int64>(length)) == 0;
#else
    return ftruncate(fileno(file), static_cast<off_t>(length)) == 0;
#endif
}

static bool is_regular_file(std::FILE *file) {
#if defined(_WIN32)
    struct _stat64 st;
    return _fstat64(_fileno(file), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
#else
    struct stat st;
    return fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
#endif
}

GuardedFile::GuardedFile(const fs::path &path, Open open) {
    if (open == Open::in_place) {
        file_ = open_file(path, "r+b");
        if (file_ != nullptr && !is_regular_file(file_)) {
            std::fclose(file_);
            file_ = nullptr;
        }
        in_place_ = file_ != nullptr;
    }
    if (file_ == nullptr)
        file_ = open_file(path, "wb");
    if (file_ == nullptr)
        throw WriteFailure("can't create " + path.string());
    std::setvbuf(file_, nullptr, _IONBF, 0);
    buffer_.reset(new char[kBlock]);
}

GuardedFile::~GuardedFile() {
    if (file_ != nullptr) {
        // Left early: what was formed still reaches the file, as far as it
        // can, and a file written in place ends where this write ended.
        if (used_ != 0)
            written_ += std::fwrite(buffer_.get(), 1, used_, file_);
        if (in_place_)
            set_length(file_, written_);
        std::fclose(file_);
    }
}

void GuardedFile::put(const char *bytes, size_t size) {
    const size_t n = std::fwrite(bytes, 1, size, file_);
    written_ += n;
    if (n != size)
        throw WriteFailure("write failed");
}

void GuardedFile::flush() {
    if (used_ == 0)
        return;
    const size_t size = used_;
    used_ = 0;
    put(buffer_.get(), size);
}

void GuardedFile::write_through(std::string_view bytes) {
    flush();
    if (bytes.size() >= kBlock) {
        put(bytes.data(), bytes.size());
        return;
    }
    std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    used_ = bytes.size();
}

void GuardedFile::close() {
    flush();
    const bool cut = !in_place_ || set_length(file_, written_);
    std::FILE *f = file_;
    file_ = nullptr;
    const bool closed = std::fclose(f) == 0;
    if (!cut || !closed)
        throw WriteFailure("close failed");
}

void remove_marker(const fs::path &marker) {
    std::error_code ec;
    fs::remove(marker, ec);
    if (ec)
        throw WriteFailure("can't remove " + marker.string());
}

void create_marker(const fs::path &marker) {
    GuardedFile file(marker);
    file.close();
}

bool CrcMyFile(const fs::path &file, uint32_t &crc) {
    std::FILE *f = open_file(file, "rb");
    if (f == nullptr)
        return false;
    std::setvbuf(f, nullptr, _IONBF, 0);
    Crc32 value;
    // A block that stays in the processor's nearer caches between the read
    // that fills it and the CRC that goes over it: larger ones are slower.
    const std::unique_ptr<unsigned char[]> block(new unsigned char[kCrcBlock]);  // not zeroed
    unsigned char *buf = block.get();
    const size_t size = kCrcBlock;
    bool ok = true;
    for (;;) {
        const size_t n = std::fread(buf, 1, size, f);
        value.update(buf, n);
        if (n < size) {
            ok = std::ferror(f) == 0;
            break;
        }
    }
    std::fclose(f);
    if (ok)
        crc = value.value();
    return ok;
}

}  // namespace corvane
