// Binds the probe's four exports from corvane.dll, the copy beside the
// program, by name when the program starts.
#pragma once

#include <string>

#include "calls.h"

namespace probe::win32 {

// Loads corvane.dll from the program's own folder (never from the current
// directory or the search path) and binds the four exports by name. On
// success returns true and fills `exports`; otherwise returns false and sets
// `error` to a message that names the file and what is missing. The library
// stays loaded for the rest of the process.
bool bind_exports(Exports &exports, std::string &error);

}  // namespace probe::win32
