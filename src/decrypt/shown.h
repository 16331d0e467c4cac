// A package's names as the device and the host tool print them.
#pragma once

#include <string>

namespace upgrade {

// A package's names are anyone's: a newline in one would forge a line of
// the output a front end reads, an escape sequence would hide one on a
// terminal. Control bytes (C0, DEL and C1, in UTF-8 or as single bytes) and
// the backslash are shown as \xHH; the names stay readable, and a name
// without them prints as it is.
std::string shown(const char* name);

}  // namespace upgrade
