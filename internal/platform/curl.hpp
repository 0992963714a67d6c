// libcurl, for the HTTPS transport and the captive-portal probe. On this machine the library
// is not linked into the programs but opened on first use: it brings about thirty libraries
// of its own (LDAP, Kerberos, GnuTLS, SSH, ...) whose loading, relocation and constructors
// were most of the agent's start-up time, before its first request needed any of them.
// The callers use <curl/curl.h> as usual; the functions they call are forwarded to the
// library once it is open.
#pragma once

#include <string>

namespace torvane::platform {

// Opens libcurl now, if it is not open yet; waits while another thread is opening it.
// Returns the loader's error when the library cannot be opened (empty when it is open).
// The agent calls it on a task of its own at start, so that its first request finds the
// library ready; a library that fails to open fails every transfer with that error.
std::string loadCurl();

}  // namespace torvane::platform
