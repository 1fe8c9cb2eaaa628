// Records worked on side by side, for the writers whose every line depends
// only on its own record, its place in the list and the call's arguments.
// Each helper has its plain form beside it, one record after another on the
// calling thread, which it takes for one thread or a short list;
// fast_paths_test compares the files of both.
#pragma once

#include <algorithm>
#include <deque>
#include <exception>
#include <future>
#include <string>
#include <system_error>
#include <vector>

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

// The records of each part for_parts cuts [0, count) into (the last may have
// fewer): the whole list for one thread or a short list.
inline size_t part_size(size_t count, unsigned threads) {
    return threads < 2 || count <= kStretch ? count : (count + threads - 1) / threads;
}

// The parts for_parts cuts [0, count) into.
inline size_t part_count(size_t count, unsigned threads) {
    const size_t per = part_size(count, threads);
    return per == 0 ? 1 : (count + per - 1) / per;
}

// Calls part(p, first, last) for the parts p of [0, count), consecutive
// stretches in list order, up to `threads` of them side by side, and returns
// when all are done; the failure of the first part that fails is thrown.
// The plain form: one part, [0, count), on the calling thread.
template <typename Part>
void for_parts(size_t count, unsigned threads, const Part &part) {
    const size_t per = part_size(count, threads);
    if (per == count) {
        part(size_t{0}, size_t{0}, count);
        return;
    }
    std::vector<std::future<void>> others;
    for (size_t p = 1; p < part_count(count, threads); ++p)
        others.push_back(
            start([&part, p, per, count] { part(p, p * per, std::min(count, (p + 1) * per)); }));
    std::exception_ptr failure;
    try {
        part(size_t{0}, size_t{0}, per);
    } catch (...) {
        failure = std::current_exception();
    }
    for (auto &other : others) {
        try {
            other.get();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

// Writes head, then the lines of records [0, count), to file in list order.
// head() writes what comes before the lines (it may read the whole list
// first, and throw); form(first, last, out) appends the lines of records
// [first, last) to out. Stretches of kStretch records are formed on up to
// `threads` threads, the first of them while head() runs, ahead of the one
// being written. The plain form: head(), then one stretch after another on
// the calling thread.
template <typename Head, typename Form>
void write_stretches(GuardedFile &file, size_t count, unsigned threads, const Head &head,
                     const Form &form) {
    if (threads < 2 || count <= kStretch) {
        head();
        std::string lines;
        for (size_t first = 0; first < count; first += kStretch) {
            lines.clear();
            form(first, std::min(count, first + kStretch), lines);
            file.write(lines);
        }
        return;
    }
    auto stretch = [&form, count](size_t first) {
        std::string lines;
        form(first, std::min(count, first + kStretch), lines);
        return lines;
    };
    // A failure leaves through the futures' ends, which wait for their
    // stretches.
    std::deque<std::future<std::string>> ahead;
    size_t next = 0;
    for (; next < count && ahead.size() < threads; next += kStretch)
        ahead.push_back(start([&stretch, next] { return stretch(next); }));
    head();
    for (; !ahead.empty(); ahead.pop_front()) {
        const std::string lines = ahead.front().get();
        if (next < count) {
            ahead.push_back(start([&stretch, next] { return stretch(next); }));
            next += kStretch;
        }
        file.write(lines);
    }
}

}  // namespace corvane
