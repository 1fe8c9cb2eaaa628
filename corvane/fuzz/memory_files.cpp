// The file layer in memory for the fuzz targets that call the exports'
// bodies: folders and files held in a tree of the harness's own, handles
// that must be used only while open and all be closed when the call
// returns, and names limited as a disk limits them. No call touches a file
// system; the call's folder is checked to stay as it was.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "harness.h"
#include "settle.h"

namespace corvane::fuzz::files {

namespace fs = std::filesystem;

namespace {

constexpr size_t kLongestName = 255;  // bytes of one name, as on the usual disks

struct Handle {
    std::string path;
    bool folder = false;
    bool open = false;
    uint64_t at = 0;  // a file's position: where its next write lands
};

struct Memory {
    Tree tree;
    // The bytes of the last call's files, kept with their room for the next
    // call's files: a file grows without moving its bytes again and again.
    std::vector<std::string> spare;
    std::vector<Handle> handles;
    struct stat folder_before {};
};

Memory &memory() {
    static Memory m;
    return m;
}

Handle &open_handle(Native handle, const char *what) {
    auto &handles = memory().handles;
    if (handle < 0 || static_cast<size_t>(handle) >= handles.size() || !handles[handle].open)
        fail(std::string(what) + " on a handle that is not open");
    return handles[static_cast<size_t>(handle)];
}

Native new_handle(std::string path, bool folder) {
    memory().handles.push_back({std::move(path), folder, true, 0});
    return static_cast<Native>(memory().handles.size() - 1);
}

// The path's last name, as filename() reads it for the paths the writers form.
std::string_view leaf(const fs::path &path) {
    const std::string &all = path.native();
    const size_t slash = all.rfind('/');
    return slash == std::string::npos ? std::string_view(all)
                                      : std::string_view(all).substr(slash + 1);
}

bool too_long(const fs::path &path) {
    return leaf(path).size() > kLongestName;
}

std::string key(const fs::path &path) {
    std::string k = path.generic_string();
    return k == "." ? std::string() : k;
}

bool is_folder(const std::string &k) {
    return k.empty() || memory().tree.folders.count(k) != 0;
}

// Where a leaf relative to an open folder (or a whole path) lands.
std::string key_in(Native folder, const fs::path &path) {
    if (folder == platform::no_handle())
        return key(path);
    const Handle &h = open_handle(folder, "a name looked up");
    if (!h.folder)
        fail("a name looked up in a file's handle");
    const std::string_view name = leaf(path);
    return h.path.empty() ? std::string(name) : h.path + "/" + std::string(name);
}

int sync(Native handle, const fs::path &) {
    open_handle(handle, "flush");
    return 0;
}

Entry entry(const fs::path &path, bool) {
    if (too_long(path))
        return Entry::none;
    const std::string k = key(path);
    return is_folder(k) ? Entry::folder : memory().tree.files.count(k) ? Entry::file : Entry::none;
}

int make_folders(const fs::path &folder) {
    std::string made;
    for (const fs::path &part : folder) {
        made += made.empty() ? part.string() : "/" + part.string();
        if (memory().tree.files.count(made))
            return ENOTDIR;
        if (part.string().size() > kLongestName)
            return ENAMETOOLONG;
        memory().tree.folders.insert(made);
    }
    return 0;
}

Native open_folder(const fs::path &folder) {
    const std::string k = key(folder);
    if (!is_folder(k))
        throw WriteFailure("can't open " + folder.string(), Reason::folder, ENOENT);
    return new_handle(k, true);
}

int sync_folder_at(const fs::path &folder, const FileOps &) {
    return is_folder(key(folder)) ? 0 : ENOENT;
}

Native open_fresh(Native folder, const fs::path &path, Reason failure) {
    const std::string k = key_in(folder, path);
    if (too_long(path))
        throw WriteFailure("can't open " + path.string(), failure, ENAMETOOLONG);
    if (is_folder(k))
        throw WriteFailure(path.string() + " is a link or no regular file", Reason::file_link,
                           EISDIR);
    const size_t slash = k.rfind('/');
    if (!is_folder(slash == std::string::npos ? std::string() : k.substr(0, slash)))
        throw WriteFailure("can't open " + path.string(), failure, ENOENT);
    std::string &bytes = memory().tree.files[k];
    if (!memory().spare.empty() && bytes.capacity() < memory().spare.back().capacity()) {
        bytes.swap(memory().spare.back());
        memory().spare.pop_back();
    }
    bytes.clear();
    return new_handle(k, false);
}

Handle &open_file(Native file, const char *what) {
    Handle &h = open_handle(file, what);
    if (h.folder)
        fail(std::string(what) + " on a folder's handle");
    return h;
}

std::string &content(Native file, const char *what) {
    return memory().tree.files[open_file(file, what).path];
}

size_t write_all(Native file, const char *bytes, size_t size, int &) {
    std::string &bytes_there = content(file, "write");
    uint64_t &at = open_file(file, "write").at;
    if (at > bytes_there.size())
        fail("write beyond the end of the file");
    bytes_there.replace(static_cast<size_t>(at), std::min<size_t>(size, bytes_there.size() - at),
                        bytes, size);
    at += size;
    return size;
}

void start_writeback(Native file, uint64_t offset, size_t size) {
    if (offset + size > content(file, "writeback").size())
        fail("writeback started for bytes the file does not hold");
}

bool seek(Native file, uint64_t offset) {
    open_file(file, "seek").at = offset;
    return true;
}

bool truncate(Native file, uint64_t length) {
    std::string &bytes_there = content(file, "truncate");
    if (length > bytes_there.size())
        fail("truncate beyond the end of the file");
    bytes_there.resize(static_cast<size_t>(length));
    return true;
}

void close_handle(Native handle) {
    open_handle(handle, "close").open = false;
}

bool close_file(Native file) {
    content(file, "close");
    close_handle(file);
    return true;
}

void remove_entry(Native folder, const fs::path &path) {
    const std::string k = key_in(folder, path);
    if (too_long(path))
        throw WriteFailure("can't remove " + path.string(), Reason::old_marker, ENAMETOOLONG);
    auto &tree = memory().tree;
    if (tree.files.erase(k) || !tree.folders.count(k))
        return;
    const auto below = tree.folders.upper_bound(k);
    const bool empty = (below == tree.folders.end() || below->rfind(k + "/", 0) != 0) &&
                       tree.files.lower_bound(k + "/") == tree.files.lower_bound(k + "0");
    if (!empty)
        throw WriteFailure("can't remove " + path.string(), Reason::old_marker, ENOTEMPTY);
    tree.folders.erase(k);
}

bool is_link(Native folder, const fs::path &path) {
    key_in(folder, path);
    return false;
}

// A small gather, so that the guarded write passes its buffer on often and
// the buffer's ends fall inside lines.
constexpr size_t kGather = 1000;

const FileOps kMemoryFiles{sync,       entry,        make_folders,    open_folder, sync_folder_at,
                           open_fresh, write_all,    start_writeback, seek,        truncate,
                           close_file, close_handle, remove_entry,    is_link,     kGather};

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void enter_empty_folder() {
    static bool entered = false;
    if (entered)
        return;
    entered = true;
    // The call's own folder on disk, empty, which no call may change.
    std::string pattern = (fs::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        fail("can't make a temporary folder");
    static std::string folder = pattern;
    fs::current_path(folder);
    std::atexit([] { ::rmdir(folder.c_str()); });
    // Memory freed by a call stays with the process for the next one.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    ::stat(".", &memory().folder_before);
}

}  // namespace

void prepare() {
    enter_empty_folder();
    memory().tree.folders.clear();
    constexpr size_t kSpareFiles = 4;       // more than a call writes
    constexpr size_t kWorthKeeping = 4096;  // bytes of room: a marker's are not
    for (auto &file : memory().tree.files)
        if (memory().spare.size() < kSpareFiles && file.second.capacity() >= kWorthKeeping)
            memory().spare.push_back(std::move(file.second));
    memory().tree.files.clear();
    memory().handles.clear();
}

const Tree &left() {
    for (const Handle &h : memory().handles)
        if (h.open)
            fail("the call left " + h.path + " open");
    // The folder on disk, looked at every so many calls (a look costs more
    // than a call): a change is told with the input of the call that
    // showed it, one of the last kLookEvery.
    constexpr unsigned kLookEvery = 1024;
    static unsigned calls = 0;
    if (++calls % kLookEvery == 0) {
        struct stat now {};
        const struct stat &before = memory().folder_before;
        expect(::stat(".", &now) == 0 && same_time(now.st_mtim, before.st_mtim) &&
                   now.st_nlink == before.st_nlink,
               "a call with its files in memory changed the folder it runs in");
    }
    return memory().tree;
}

const Context *context() {
    static const Context c(local_clock, kMemoryFiles);
    return &c;
}

void clean_up() {}

}  // namespace corvane::fuzz::files
