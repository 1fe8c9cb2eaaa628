// What both settlement windows do around a run, apart from their widgets:
// the paths of a run started now, the server file's lines that the hidden
// memo holds during it, and the run itself with its failure caught as the
// message for the error box.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "message_presenter.h"
#include "settlement.h"

namespace gatetally::window {

// `paths` with relative files taken from the current directory now, so that
// the run is not moved by a later change of it.
RunPaths paths_from_here(const RunPaths &paths);

// The server file's lines as the hidden memo shows them during a run: the
// password line masked, the others escaped as all outside text is (a
// byte-order mark before the first left out), no empty line after the last
// line break; nothing when the file can't be read (the run itself then says
// why).
std::vector<std::string> server_lines_shown(const std::filesystem::path &server_file);

// One whole run on the caller's thread; any failure becomes its outcome.
RunOutcome run_settlement(Settlement &settlement, const RunPaths &paths, RunObserver &observer);

}  // namespace gatetally::window
