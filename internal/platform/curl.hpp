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
// A library that fails to open fails every transfer with that error. Opening it ahead of
// need beside other work gains little: the loader holds the lock that every new thread
// takes for the whole mapping and relocation, so the threads started meanwhile wait.
std::string loadCurl();

}  // namespace torvane::platform
