// md4c, the Markdown parser behind the styled help. On this machine the library is not
// linked into the programs but opened on first use: only help shown on a terminal parses
// Markdown, and every other command of kelvoctl paid for loading it at start. The callers use
// <md4c.h> as usual; md_parse is forwarded to the library once it is open.
#pragma once

#include <string>

namespace torvane::platform {

// Opens md4c now, if it is not open yet. Returns the loader's error when the library cannot
// be opened (empty when it is open); md_parse then fails with -1.
std::string loadMd4c();

}  // namespace torvane::platform
