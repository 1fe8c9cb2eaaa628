// The sentences of reason_text: one per Reason, with the system's own words
// for its error number where the failure has one. The caller's texts in them
// (a file name made of its arguments, a folder, a record's detail) are
// escaped as every outside text in a message is.
#include "reason_text.h"

#include <system_error>

#include "platform.h"
#include "printable_text.h"

namespace corvane {

std::string reason_text(const Result &result) {
    using corvane::printable;
    const std::string system =
        result.error != 0 ? std::system_category().message(result.error) : std::string();
    auto with_system = [&](std::string text) {
        return system.empty() ? text : text + ": " + system;
    };
    switch (result.reason) {
        case Reason::none:
            return "written";
        case Reason::unsafe_name:
            return "the file name '" + printable(result.detail) +
                   "' holds a character that file names can't (/ \\ : * ? \" < > | or a control "
                   "character) or names a device: nothing was written";
        case Reason::folder:
            return with_system("the daily folder " + printable(result.data.parent_path().string()) +
                               " could not be made");
        case Reason::folder_link:
            return "the daily folder " + printable(result.data.parent_path().string()) +
                   " is a symbolic link or no folder: nothing was written";
        case Reason::file_link:
            return printable(result.detail) + ": nothing was written there";
        case Reason::old_marker:
            return with_system("the earlier marker " + printable(result.marker.string()) +
                               " could not be removed");
        case Reason::create:
            return with_system("the data file could not be created");
        case Reason::write:
            if (platform::is_disk_full(result.error))
                return with_system("the disk is full");
            return with_system("writing the data file failed");
        case Reason::flush:
            return with_system("the data could not be flushed to the disk");
        case Reason::close:
            return with_system("closing the data file failed");
        case Reason::record:
            return "a record's amount could not be read (" + printable(result.detail) +
                   "; the data file is left empty)";
        case Reason::marker:
            return with_system("the marker could not be created");
        case Reason::other:
            break;
    }
    return result.detail.empty() ? "an unexpected failure" : printable(result.detail);
}

}  // namespace corvane
