// Reading report records for the command line into blocks of their own, in
// bounded memory and within the documented limits.
#include "records.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "printable_text.h"

namespace corvane::cli {

namespace {

constexpr std::size_t kBlock = std::size_t{4} << 20;

}  // namespace

void RecordList::not_text(unsigned char c, std::size_t character) const {
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X", c);
    throw InputError(name_ + " is not a text file of records: byte " + code + " at line " +
                         std::to_string(line_) + ", character " + std::to_string(character),
                     kExitNotText);
}

// Appends a byte to the current line. A line that outgrows its block moves
// to a new one, at least twice its length; a block it held alone is freed.
void RecordList::store(char c) {
    if (blocks_.empty() || used_ == blocks_.back().capacity) {
        const std::size_t partial = blocks_.empty() ? 0 : used_ - blocks_.back().complete;
        Block block;
        block.capacity = std::max(kBlock, 2 * (partial + 1));
        block.bytes.reset(new char[block.capacity]);
        if (partial != 0)
            std::memcpy(block.bytes.get(), blocks_.back().bytes.get() + blocks_.back().complete,
                        partial);
        if (!blocks_.empty() && blocks_.back().complete == 0)
            blocks_.pop_back();
        blocks_.push_back(std::move(block));
        used_ = partial;
    }
    blocks_.back().bytes[used_++] = c;
}

void RecordList::end_line() {
    if (++records_ > kMaxRecords)
        throw InputError(name_ + " holds more than " + std::to_string(kMaxRecords) +
                             " records, more than one settlement file takes",
                         kExitTooLarge);
    store('\0');
    blocks_.back().complete = used_;
    column_ = 0;
    ++line_;
}

void RecordList::feed(std::string_view bytes) {
    bytes_ += bytes.size();
    if (bytes_ > kMaxRecordBytes)
        throw InputError(name_ +
                             " holds more than 1 GiB of records, more than one settlement "
                             "file takes",
                         kExitTooLarge);
    for (const char ch : bytes) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (cr_) {
            cr_ = false;
            if (c != '\n')
                not_text('\r', column_ + 1);
            end_line();
            continue;
        }
        if (c == '\n') {
            end_line();
        } else if (c == '\r') {
            cr_ = true;
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            not_text(c, column_ + 1);
        } else {
            store(ch);
            ++column_;
        }
    }
}

void RecordList::finish() {
    if (cr_)
        not_text('\r', column_ + 1);
    if (column_ != 0)
        end_line();
    // One pointer to each record, in order: the records of a block follow
    // each other, each ended by its NUL (text holds none of its own).
    lines_.reserve(records_);
    for (const Block &block : blocks_) {
        const char *p = block.bytes.get(), *end = p + block.complete;
        while (p < end) {
            lines_.push_back(p);
            p += std::strlen(p) + 1;
        }
    }
}

void read_records(const std::string &path, RecordList &list) {
    const bool from_stdin = path.empty() || path == "-";
    const std::string name = from_stdin ? "standard input" : "'" + corvane::printable(path) + "'";
    std::FILE *f = from_stdin ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        throw InputError("can't open records file " + name + ": " + std::strerror(errno),
                         kExitNoInput);
    struct Closer {
        std::FILE *f;
        bool close;
        ~Closer() {
            if (close)
                std::fclose(f);
        }
    } closer{f, !from_stdin};
    std::vector<char> piece(std::size_t{1} << 16);
    size_t n;
    while ((n = std::fread(piece.data(), 1, piece.size(), f)) > 0)
        list.feed(std::string_view(piece.data(), n));
    if (std::ferror(f))
        throw InputError("can't read records from " + name + ": " + std::strerror(errno),
                         kExitNoInput);
    list.finish();
}

}  // namespace corvane::cli
