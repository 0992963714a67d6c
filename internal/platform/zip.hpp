// libzip, for the diagnostics archive. On this machine the library is not linked into the
// programs but opened on first use: with it came libcrypto, libbz2 and libz, whose loading
// and relocation were half of kelvoctl's start-up time and memory for every command, while
// only the one that writes an archive uses any of them. The callers use <zip.h> as usual;
// the functions they call are forwarded to the library once it is open.
#pragma once

#include <string>

namespace torvane::platform {

// Opens libzip now, if it is not open yet; waits while another thread is opening it.
// Returns the loader's error when the library cannot be opened (empty when it is open).
// With the library missing every forwarded call fails, and the error texts of the archive
// and of its errors carry the loader's message.
std::string loadZip();

}  // namespace torvane::platform
