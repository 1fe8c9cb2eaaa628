// The guarded write: one data file written from start to close through a
// buffer of its own, every failure thrown as WriteFailure, and the file
// brought to stable storage as it closes.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform.h"

namespace corvane {

class Output;

// Writes one data file from start to close. Every failure throws WriteFailure;
// the file keeps what reached it and is not removed. Lines are collected in a
// buffer of its own and reach the file in large sequential writes. The file
// is always a new one: a regular file under its name is removed first (never
// opened and truncated, so a hard link under the name keeps its content), a
// symbolic link (on Windows, a reparse point) or anything but a regular file
// there is refused.
class GuardedFile {
  public:
    // The data file of a call, in its daily folder: created new, in place of
    // the file of an earlier call.
    explicit GuardedFile(Output &output);
    // Any file, by its path: how the frame's tests drive the guarded write
    // alone, without a call around it.
    explicit GuardedFile(const std::filesystem::path &path, const FileOps &ops = kSystemFileOps);
    ~GuardedFile();
    GuardedFile(const GuardedFile &) = delete;
    GuardedFile &operator=(const GuardedFile &) = delete;

    void write(std::string_view bytes) {
        if (bytes.size() <= block_ - used_) {
            if (!bytes.empty())
                std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
            used_ += bytes.size();
        } else {
            write_through(bytes);
        }
    }
    void write(char byte) { write(std::string_view(&byte, 1)); }
    // Bytes written so far: where the next write lands.
    uint64_t size() const { return written_ + used_; }
    // Writes bytes over what was written at offset; the file ends where it did.
    void write_at(uint64_t offset, std::string_view bytes);
    // Cuts the file back to its first `length` bytes (at most size()); the
    // next write lands there.
    void truncate(uint64_t length);
    // Brings the file to stable storage and closes it.
    void close();

  private:
    void open(Native folder, const std::filesystem::path &path);
    void flush();
    void write_through(std::string_view bytes);
    void put(const char *bytes, size_t size);  // throws on a short write
    Native file_;
    bool open_ = false;
    std::filesystem::path path_;
    const FileOps *ops_;
    size_t block_;  // the buffer's size (the file layer's gather)
    std::unique_ptr<char[]> buffer_;
    size_t used_ = 0;
    uint64_t written_ = 0;  // bytes that reached the file
    uint64_t handed_ = 0;   // of those, bytes whose writeback has been started
};

}  // namespace corvane
