// corvane.dll loaded by its full path beside the program, its four exports
// bound by name.
#include "exports.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <vector>

namespace probe::win32 {

namespace {

// The folder of the running program, with its closing backslash.
std::wstring program_folder() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            return L"";
        // A result equal to the buffer size means the path was cut off, so the buffer is doubled
        // (260, 520, ...) and the call repeated.
        if (n < path.size()) {
            std::wstring full(path.data(), n);
            return full.substr(0, full.find_last_of(L"\\/") + 1);
        }
        path.resize(path.size() * 2);
    }
}

// The path in the system's ANSI code page, for a message.
std::string narrow(const std::wstring &text) {
    // With length -1 the count includes the closing null, so an empty text gives 1 and a failure
    // 0.
    const int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return "";
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    // Drops the null that the conversion wrote.
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

// The system's text for `code`, or "error 126" for a code 126 without one. Closing line breaks and
// spaces are cut so that the text can end a sentence.
std::string system_message(DWORD code) {
    char *text = nullptr;
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string out = n > 0 ? std::string(text, n) : "error " + std::to_string(code);
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    return out;
}

template <typename Fn>
bool bind(HMODULE library, const char *name, Fn &fn, std::string &missing) {
    FARPROC address = GetProcAddress(library, name);
    if (address == nullptr) {
        missing += missing.empty() ? name : std::string(", ") + name;
        return false;
    }
    fn = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(address));
    return true;
}

}  // namespace

bool bind_exports(Exports &exports, std::string &error) {
    const std::wstring path = program_folder() + L"corvane.dll";
    HMODULE library = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (library == nullptr) {
        error = "corvane_probe cannot start: " + narrow(path) +
                " cannot be loaded: " + system_message(GetLastError());
        return false;
    }
    std::string missing;
    bool all = bind(library, "Generate_Settlement_BNI", exports.bni, missing);
    // bind stands before `&& all`, so it runs even after an earlier failure and the message lists
    // every absent export, not just the first.
    all = bind(library, "Generate_Settlement_MANDIRI", exports.mandiri, missing) && all;
    all = bind(library, "Generate_Settlement_BRI", exports.bri, missing) && all;
    all = bind(library, "Generate_Settlement_BCA", exports.bca, missing) && all;
    if (!all) {
        error = "corvane_probe cannot start: " + narrow(path) + " lacks " + missing;
        // Pointers already bound lead into the unloaded library from here on, so the caller must
        // not use `exports` after a false result.
        FreeLibrary(library);
        return false;
    }
    return true;
}

}  // namespace probe::win32
