// GuardedFile: its buffer, the writes that pass it on to the file with their
// writeback started early, the check field written over, the file cut back
// and the close.
#include "guarded_file.h"

#include <algorithm>

#include "settle.h"

namespace corvane {

namespace fs = std::filesystem;

GuardedFile::GuardedFile(Output &output)
    : file_(platform::no_handle()), path_(output.data()), ops_(&output.ops()) {
    open(output.folder(), output.data());
}

GuardedFile::GuardedFile(const fs::path &path, const FileOps &ops)
    : file_(platform::no_handle()), path_(path), ops_(&ops) {
    open(platform::no_handle(), path);
}

void GuardedFile::open(Native folder, const fs::path &path) {
    block_ = ops_->gather;
    buffer_.reset(new char[block_]);
    file_ = ops_->open_fresh(folder, path, Reason::create);
    open_ = true;
}

GuardedFile::~GuardedFile() {
    if (open_) {
        // Left early: what was formed still reaches the file, as far as it can.
        int error = 0;
        if (used_ != 0)
            ops_->write_all(file_, buffer_.get(), used_, error);
        ops_->close_handle(file_);
    }
}

void GuardedFile::put(const char *bytes, size_t size) {
    int error = 0;
    const size_t n = ops_->write_all(file_, bytes, size, error);
    written_ += n;
    if (n != size)
        throw WriteFailure("write failed", Reason::write, error);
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
    // What reached the file since the last time (the full buffer, a long
    // piece written at once) goes to the disk while the rest is formed.
    ops_->start_writeback(file_, handed_, static_cast<size_t>(written_ - handed_));
    handed_ = written_;
    if (bytes.size() >= block_) {
        put(bytes.data(), bytes.size());
        return;
    }
    std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    used_ = bytes.size();
}

void GuardedFile::write_at(uint64_t offset, std::string_view bytes) {
    if (offset > size() || bytes.size() > size() - offset)
        throw WriteFailure("write past the end of " + path_.string(), Reason::write);
    flush();
    int error = 0;
    if (!ops_->seek(file_, offset))
        throw WriteFailure("can't seek in " + path_.string(), Reason::write,
                           platform::last_error());
    if (ops_->write_all(file_, bytes.data(), bytes.size(), error) != bytes.size())
        throw WriteFailure("write failed", Reason::write, error);
    if (!ops_->seek(file_, written_))
        throw WriteFailure("can't seek in " + path_.string(), Reason::write,
                           platform::last_error());
}

void GuardedFile::truncate(uint64_t length) {
    if (length > size())
        throw WriteFailure("truncate past the end of " + path_.string(), Reason::write);
    if (length >= written_) {
        used_ = static_cast<size_t>(length - written_);
        return;
    }
    used_ = 0;
    if (!ops_->truncate(file_, length) || !ops_->seek(file_, length))
        throw WriteFailure("can't truncate " + path_.string(), Reason::write,
                           platform::last_error());
    written_ = length;
    handed_ = std::min(handed_, length);
}

void GuardedFile::close() {
    flush();
    if (const int error = ops_->sync(file_, path_))
        throw WriteFailure("can't flush " + path_.string(), Reason::flush, error);
    open_ = false;
    if (!ops_->close_file(file_))
        throw WriteFailure("can't close " + path_.string(), Reason::close, platform::last_error());
}

}  // namespace corvane
