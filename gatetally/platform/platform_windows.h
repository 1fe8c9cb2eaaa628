// What the Windows platform layer's files share: the windows.h it is built
// with, the conversion of 8-bit names to the wide names the system takes, the
// system's reasons, handles that close themselves, and a held folder.
#pragma once

// rand_s, the system's random source.
#define _CRT_RAND_S
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"

namespace gatetally::platform {

struct Folder::Held {
    std::filesystem::path path;
    HANDLE handle = INVALID_HANDLE_VALUE;
    BY_HANDLE_FILE_INFORMATION info{};
    ~Held() {
        if (handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle);
    }
};

namespace windows {

// A name's bytes as the system's ANSI code page reads them; an error for
// bytes that the code page does not define.
std::wstring widen(std::string_view text);
// The 8-bit form of a wide name; nullopt when it does not come back to the
// same name (such a name was never made by the tool).
std::optional<std::string> narrow(std::wstring_view wide);
// A path as an operator reads it in a message.
std::string shown(const std::wstring &path);
std::wstring folder_text(const std::filesystem::path &folder);
std::wstring join(const Folder &folder, const std::string &name);
// The system's words for `error`, with its number.
std::string reason(DWORD error);
[[noreturn]] void fail(const std::string &what, const std::wstring &path, DWORD error);
bool not_there(DWORD error);
bool name_taken(DWORD error);

// A handle that is closed when it goes out of scope.
class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (valid())
            ::CloseHandle(handle_);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE get() const { return handle_; }
    // Closes now; the error of CloseHandle, 0 when it succeeded.
    DWORD close_now() {
        const BOOL closed = ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return closed ? 0 : ::GetLastError();
    }

  private:
    HANDLE handle_;
};

}  // namespace windows
}  // namespace gatetally::platform
