// The name rules: a file's base name joined from the call's text arguments,
// and what such a name may not hold, so that it stays inside its daily folder
// and names a file, not a device.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane {

// The pieces of a base name, joined as they are: nothing padded or cut.
std::string joined(std::initializer_list<std::string_view> pieces);

// A base name composed from arguments must stay inside its daily folder: no
// path separator, drive or stream colon, control character or character that
// file systems reserve; on Windows also no device name (CON, NUL, COM1, ...).
bool is_safe_base_name(std::string_view name);

}  // namespace corvane
