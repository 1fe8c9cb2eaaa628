// The steps of the settle step: the settlement moment from the local clock,
// the data file and marker named, the daily folder made and opened, the
// earlier marker removed, and after the guarded write the marker and result.
#include "settle.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include "names.h"

namespace corvane {

namespace fs = std::filesystem;

std::string Moment::ddmmyyyy() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d%02d%04d", day, month, year);
    return buf;
}

Moment local_clock() {
    const std::tm tm = platform::local_time(std::time(nullptr));
    return Moment{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

unsigned side_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

fs::path daily_folder(std::string_view writer_folder, const Moment &moment, const FileOps &ops) {
    const fs::path writer = path_of(writer_folder);
    const fs::path folder = writer / moment.ddmmyyyy();
    if (ops.entry(folder, false) == Entry::link)
        throw WriteFailure(folder.string() + " is a link", Reason::folder_link);
    if (ops.entry(folder, true) == Entry::folder)
        return folder;
    const bool writer_there = ops.entry(writer, true) == Entry::folder;
    if (const int error = ops.make_folders(folder))
        throw WriteFailure("can't make " + folder.string(), Reason::folder, error);
    for (const fs::path &made : {writer, fs::path(".")}) {
        if (const int error = ops.sync_folder_at(made, ops))
            throw WriteFailure("can't flush " + made.string(), Reason::flush, error);
        if (writer_there)
            break;
    }
    return folder;
}

Output::Output(const Context &context, const FileKind &kind) noexcept
    : moment_(context.clock()), ops_(context.ops), kind_(kind), folder_(platform::no_handle()) {}

Output::~Output() {
    if (folder_open_)
        ops_->close_handle(folder_);
}

void Output::fail(Reason reason, int error, std::string detail) noexcept {
    result_.code = 1;
    result_.reason = reason;
    result_.error = error;
    result_.detail = std::move(detail);
}

void Output::name_files(const std::string &base) {
    folder_path_ = path_of(kind_.folder) / moment_.ddmmyyyy();
    if (!is_safe_base_name(base)) {
        // Told with the name it would have had; nothing is touched.
        std::string name = folder_path_.string();
        name.append(1, static_cast<char>(fs::path::preferred_separator)).append(base);
        result_.data = fs::path(name + std::string(kind_.extension));
        throw WriteFailure(base, Reason::unsafe_name);
    }
    result_.data = folder_path_ / path_of(base + std::string(kind_.extension));
    if (kind_.marker)
        result_.marker = folder_path_ / path_of(base + ".ok");
}

void Output::enter_daily_folder() {
    daily_folder(kind_.folder, moment_, *ops_);
    folder_ = ops_->open_folder(folder_path_);
    folder_open_ = true;
    // An earlier call's marker goes before any refusal below, so that a
    // refused call never leaves a marker of its name beside it.
    if (kind_.marker && ops_->entry(result_.marker, false) == Entry::file)
        ops_->remove_entry(folder_, result_.marker);
    // A link under the data file's or the marker's name: refused before
    // anything changes. (Each file is opened without following a link all
    // the same, in case one appears later.)
    for (const fs::path *file : {&result_.data, &result_.marker}) {
        if (!file->empty() && ops_->is_link(folder_, *file))
            throw WriteFailure(file->string() + " is a symbolic link", Reason::file_link);
    }
}

void Output::remove_old_marker() {
    ops_->remove_entry(folder_, result_.marker);
}

void Output::sync_folder() {
    if (const int error = platform::sync_open_folder(folder_, folder_path_, *ops_))
        throw WriteFailure("can't flush " + folder_path_.string(), Reason::flush, error);
}

void Output::finish(int32_t code) {
    // The data file was flushed as it closed; now its entry in the folder.
    sync_folder();
    if (kind_.marker) {
        const Native marker = ops_->open_fresh(folder_, result_.marker, Reason::marker);
        int error = ops_->sync(marker, result_.marker);
        ops_->close_handle(marker);
        if (error == 0)
            error = platform::sync_open_folder(folder_, folder_path_, *ops_);
        if (error != 0) {
            // A marker that may not last is no marker: taken away again.
            try {
                ops_->remove_entry(folder_, result_.marker);
            } catch (const WriteFailure &) {
            }
            throw WriteFailure("can't flush " + result_.marker.string(), Reason::flush, error);
        }
    }
    result_.code = code;
    result_.reason = Reason::none;
}

}  // namespace corvane
