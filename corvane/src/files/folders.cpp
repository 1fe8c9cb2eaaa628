// The folder queries and the folder creation of the file layer, the same on
// every system through std::filesystem.
#include <system_error>

#include "platform.h"

namespace corvane::platform {

namespace fs = std::filesystem;

Entry entry(const fs::path &path, bool follow) {
    std::error_code ec;
    const fs::file_status status = follow ? fs::status(path, ec) : fs::symlink_status(path, ec);
    switch (status.type()) {
        case fs::file_type::none:
        case fs::file_type::not_found:
            return Entry::none;
        case fs::file_type::directory:
            return Entry::folder;
        case fs::file_type::regular:
            return Entry::file;
        case fs::file_type::symlink:
            return Entry::link;
        default:
            return Entry::other;
    }
}

int make_folders(const fs::path &folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    return ec.value();
}

}  // namespace corvane::platform
