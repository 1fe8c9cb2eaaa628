// Records worked on side by side, for the writers whose every line depends
// only on its own record, its place in the list and the call's arguments.
// The helper has its plain form beside it, one stretch after another on the
// calling thread, which it takes for one thread or a short list;
// fast_paths_test compares the files of both.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <future>
#include <string>
#include <system_error>

#include "frame.h"

namespace corvane {

// Lists of at most this many records are worked on in turn; write_stretches
// forms longer ones in stretches of this many.
constexpr size_t kStretch = 16384;

// Runs job on a thread of its own; where no thread can be started, on the
// thread that asks for its result, when it asks.
template <typename Job>
auto start(const Job &job) {
    try {
        return std::async(std::launch::async, job);
    } catch (const std::system_error &) {
        return std::async(std::launch::deferred, job);
    }
}

// Writes the lines of records [0, count) to file in list order and returns
// the sum of what form gave for them: form(first, last, out) appends the
// lines of records [first, last) to out and returns their share of the sum
// (Mandiri: of the amounts). Stretches of kStretch records are formed on up
// to `threads` threads, ahead of the one being written, so the first bytes
// reach the file once the first stretch is formed; the first stretch that
// fails is the one whose failure is thrown, after the stretches before it
// were written. The plain form: one stretch after another on the calling
// thread.
template <typename Form>
int64_t write_stretches(GuardedFile &file, size_t count, unsigned threads, const Form &form) {
    int64_t sum = 0;
    if (threads < 2 || count <= kStretch) {
        std::string lines;
        for (size_t first = 0; first < count; first += kStretch) {
            lines.clear();
            sum += form(first, std::min(count, first + kStretch), lines);
            file.write(lines);
        }
        return sum;
    }
    struct Piece {
        std::string lines;
        int64_t sum = 0;
    };
    auto stretch = [&form, count](size_t first) {
        Piece piece;
        piece.sum = form(first, std::min(count, first + kStretch), piece.lines);
        return piece;
    };
    // A failure leaves through the futures' ends, which wait for their
    // stretches.
    std::deque<std::future<Piece>> ahead;
    size_t next = 0;
    for (; next < count && ahead.size() < threads; next += kStretch)
        ahead.push_back(start([&stretch, next] { return stretch(next); }));
    for (; !ahead.empty(); ahead.pop_front()) {
        const Piece piece = ahead.front().get();
        if (next < count) {
            ahead.push_back(start([&stretch, next] { return stretch(next); }));
            next += kStretch;
        }
        file.write(piece.lines);
        sum += piece.sum;
    }
    return sum;
}

}  // namespace corvane
