// The system's files for the fuzz targets that call the exports themselves:
// every call runs in a private folder, emptied before it, which is the
// current directory; what the call left there is read back whole.
#include <fstream>
#include <iterator>

#include "harness.h"

namespace corvane::fuzz::files {

namespace fs = std::filesystem;

namespace {

fs::path &work_folder() {
    static fs::path folder;
    return folder;
}

// The private folder every call runs in, made once per process.
void enter_work_folder() {
    if (!work_folder().empty())
        return;
    std::string pattern = (fs::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        fail("can't make a temporary folder");
    work_folder() = pattern;
    fs::current_path(work_folder());
    std::atexit(clean_up);
}

std::string read_all(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

void prepare() {
    enter_work_folder();
    for (const auto &entry : fs::directory_iterator(work_folder()))
        fs::remove_all(entry.path());
}

const Tree &left() {
    static Tree tree;
    tree.folders.clear();
    tree.files.clear();
    for (auto it = fs::recursive_directory_iterator(work_folder());
         it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), work_folder()).generic_string();
        if (it->is_directory() && !it->is_symlink())
            tree.folders.insert(rel);
        else if (it->is_regular_file() && !it->is_symlink())
            tree.files[rel] = read_all(it->path());
        else
            fail("the call left something that is neither a folder nor a file: " + printable(rel));
    }
    return tree;
}

const Context *context() {
    return nullptr;
}

void clean_up() {
    std::error_code ec;
    if (!work_folder().empty())
        fs::remove_all(work_folder(), ec);
}

}  // namespace corvane::fuzz::files
