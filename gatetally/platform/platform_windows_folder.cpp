// The Windows platform layer's names and folders: 8-bit names through the
// system's ANSI code page, the held folder, what stands under a name, and the
// listing and flushing of a folder.
#include "platform_windows.h"  // first: it defines what the system headers read

#include <algorithm>
#include <stdexcept>

namespace gatetally::platform {

namespace fs = std::filesystem;

namespace windows {

// A name's bytes as the system's ANSI code page reads them; an error for
// bytes that the code page does not define.
std::wstring widen(std::string_view text) {
    if (text.empty())
        return {};
    const int size = static_cast<int>(text.size());
    const int length =
        ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    if (length == 0 || ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), size,
                                             wide.data(), length) != length)
        throw std::runtime_error("cannot use the name " + std::string(text) +
                                 " on this system: its code page has no such characters");
    return wide;
}

// The 8-bit form of a wide name; nullopt when it does not come back to the
// same name (such a name was never made by the tool). Checked by the round
// trip rather than by flags, which the UTF-8 code page does not take.
std::optional<std::string> narrow(std::wstring_view wide) {
    if (wide.empty())
        return std::string();
    const int size = static_cast<int>(wide.size());
    const int length =
        ::WideCharToMultiByte(CP_ACP, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (length == 0)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(length), '\0');
    if (::WideCharToMultiByte(CP_ACP, 0, wide.data(), size, text.data(), length, nullptr,
                              nullptr) != length)
        return std::nullopt;
    try {
        if (widen(text) != wide)
            return std::nullopt;
    } catch (const std::runtime_error &) {
        return std::nullopt;
    }
    return text;
}

// A path as an operator reads it in a message.
std::string shown(const std::wstring &path) {
    std::string text;
    if (!path.empty()) {
        const int size = static_cast<int>(path.size());
        const int length =
            ::WideCharToMultiByte(CP_ACP, 0, path.data(), size, nullptr, 0, nullptr, nullptr);
        text.assign(static_cast<std::size_t>(length), '?');
        ::WideCharToMultiByte(CP_ACP, 0, path.data(), size, text.data(), length, nullptr, nullptr);
    }
    return text;
}

std::wstring folder_text(const fs::path &folder) {
    std::wstring text = fs::path(folder).make_preferred().wstring();
    if (text.empty())
        text = L".";
    return text;
}

std::wstring join(const Folder &folder, const std::string &name) {
    std::wstring text = folder_text(folder.path());
    if (text.back() != L'\\' && text.back() != L'/')
        text += L'\\';
    return text + widen(name);
}

std::string reason(DWORD error) {
    char *buffer = nullptr;
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char *>(&buffer), 0, nullptr);
    std::string text = length > 0 && buffer != nullptr ? std::string(buffer, length) : "";
    if (buffer != nullptr)
        ::LocalFree(buffer);
    while (!text.empty() &&
           (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty())
        text = "system error";
    return text + " (" + std::to_string(error) + ")";
}

[[noreturn]] void fail(const std::string &what, const std::wstring &path, DWORD error) {
    const std::string message = "cannot " + what + " " + shown(path) + ": " + reason(error);
    if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL)
        throw NoRoom(message);
    throw std::runtime_error(message);
}

bool not_there(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool name_taken(DWORD error) {
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

}  // namespace windows

using namespace windows;

namespace {

// Opens the folder at `path`; `share` says what others may do meanwhile.
HANDLE open_folder(const std::wstring &path, DWORD share, BY_HANDLE_FILE_INFORMATION &info) {
    HANDLE handle = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, share,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return handle;
    if (!::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        ::CloseHandle(handle);
        ::SetLastError(ERROR_DIRECTORY);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

}  // namespace

Folder::Folder(const fs::path &path) {
    auto held = std::make_shared<Held>();
    held->path = path;
    const std::wstring text = folder_text(path);
    // Others may read and write in it, but not move or remove it while it
    // is held.
    held->handle = open_folder(text, FILE_SHARE_READ | FILE_SHARE_WRITE, held->info);
    if (held->handle == INVALID_HANDLE_VALUE)
        fail("open the folder", text, ::GetLastError());
    held_ = std::move(held);
}

Folder::~Folder() = default;

const fs::path &Folder::path() const {
    return held_->path;
}

bool Folder::still_at_path() const {
    BY_HANDLE_FILE_INFORMATION info{};
    Handle now(open_folder(folder_text(held_->path),
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, info));
    return now.valid() && info.dwVolumeSerialNumber == held_->info.dwVolumeSerialNumber &&
           info.nFileIndexHigh == held_->info.nFileIndexHigh &&
           info.nFileIndexLow == held_->info.nFileIndexLow;
}

Entry entry_at(const Folder &folder, const std::string &name) {
    const std::wstring path = join(folder, name);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (not_there(error))
            return Entry::none;
        fail("look at", path, error);
    }
    return (attributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0
               ? Entry::other
               : Entry::regular_file;
}

namespace {

// Looks at `name` in `folder` without opening its contents, a reparse point
// as itself: `with` is given the open handle and the file's information when
// a plain file on disk stands there. nullopt when nothing stands there, or
// something other than a plain file; fails for other errors.
template <typename With>
auto look_at_plain_file(const Folder &folder, const std::string &name, With with)
    -> std::optional<decltype(with(HANDLE{}, BY_HANDLE_FILE_INFORMATION{}))> {
    const std::wstring path = join(folder, name);
    Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
        const DWORD error = ::GetLastError();
        if (not_there(error))
            return std::nullopt;
        fail("look at", path, error);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
        return std::nullopt;
    return with(file.get(), info);
}

const auto information = [](HANDLE, const BY_HANDLE_FILE_INFORMATION &info) { return info; };

}  // namespace

bool same_file(const Folder &folder, const std::string &a, const std::string &b) {
    // The volume and the file index tell one file from another.
    const auto first = look_at_plain_file(folder, a, information);
    if (!first)
        return false;
    const auto second = look_at_plain_file(folder, b, information);
    return second && first->dwVolumeSerialNumber == second->dwVolumeSerialNumber &&
           first->nFileIndexHigh == second->nFileIndexHigh &&
           first->nFileIndexLow == second->nFileIndexLow;
}

std::uint64_t link_count(const Folder &folder, const std::string &name) {
    const auto info = look_at_plain_file(folder, name, information);
    return info ? info->nNumberOfLinks : 0;
}

std::optional<std::string> file_identity(const Folder &folder, const std::string &name) {
    const auto identity = look_at_plain_file(
        folder, name,
        [](HANDLE file, const BY_HANDLE_FILE_INFORMATION &info) -> std::optional<std::string> {
            FILE_BASIC_INFO basic{};
            if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
                return std::nullopt;
            return "windows:" + std::to_string(info.dwVolumeSerialNumber) + ":" +
                   std::to_string((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
                                  info.nFileIndexLow) +
                   ":" + std::to_string(basic.ChangeTime.QuadPart);
        });
    return identity ? *identity : std::nullopt;
}

std::string folder_identity(const Folder &folder) {
    const BY_HANDLE_FILE_INFORMATION &info = folder.held().info;
    return "windows:" + std::to_string(info.dwVolumeSerialNumber) + ":" +
           std::to_string((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
                          info.nFileIndexLow);
}

void flush_folder(const Folder &folder) {
    const std::wstring path = folder_text(folder.path());
    // A folder opens as a handle only with FILE_FLAG_BACKUP_SEMANTICS; its
    // buffers flush only through a handle with write access.
    Handle dir(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir.valid()) {
        const DWORD error = ::GetLastError();
        // A folder that can't be written to has no new entries of ours.
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if ((error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT) &&
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return;
        fail("open the folder", path, error);
    }
    if (::GetFileType(dir.get()) != FILE_TYPE_DISK)
        fail("open the folder", path, ERROR_DIRECTORY);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(dir.get(), &info))
        fail("open the folder", path, ::GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        fail("open the folder", path, ERROR_DIRECTORY);
    if (!::FlushFileBuffers(dir.get())) {
        const DWORD error = ::GetLastError();
        // File systems that don't flush a folder by its handle keep its
        // entries by their own means (NTFS logs them).
        if (error != ERROR_INVALID_FUNCTION && error != ERROR_NOT_SUPPORTED &&
            error != ERROR_ACCESS_DENIED && error != ERROR_INVALID_PARAMETER)
            fail("flush the folder", path, error);
    }
}

std::vector<std::string> names_ending_with(const Folder &folder, std::string_view suffix) {
    const std::wstring path = folder_text(folder.path());
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        fail("list the folder", path, ::GetLastError());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        fail("list the folder", path, ERROR_DIRECTORY);
    std::wstring pattern = path;
    if (pattern.back() != L'\\' && pattern.back() != L'/')
        pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW entry{};
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    std::vector<std::string> names;
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            return names;
        fail("list the folder", path, error);
    }
    do {
        // Regular files only: no folders, links or devices.
        if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                       FILE_ATTRIBUTE_DEVICE)) != 0)
            continue;
        std::optional<std::string> name = narrow(entry.cFileName);
        if (!name || name->size() < suffix.size() ||
            std::string_view(*name).substr(name->size() - suffix.size()) != suffix)
            continue;
        names.push_back(std::move(*name));
    } while (::FindNextFileW(search, &entry));
    const DWORD error = ::GetLastError();
    ::FindClose(search);
    if (error != ERROR_NO_MORE_FILES)
        fail("list the folder", path, error);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace gatetally::platform
