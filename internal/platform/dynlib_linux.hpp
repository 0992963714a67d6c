// A shared library opened on first use rather than linked: its functions are bound by name
// into a table of pointers, and every problem is kept as one text for the callers to report.
#pragma once

#include <dlfcn.h>

#include <string>

namespace torvane::platform {

// Opens the library of that file name with every symbol bound now, so that the whole cost is
// paid here and not by a later call; it stays open for the life of the process. nullptr
// when it cannot be opened, with the reason in error.
inline void* openDynamicLibrary(const char* file, std::string& error) {
  void* h = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    error = std::string("load ") + file + ": " + (why != nullptr ? why : "unknown error");
  }
  return h;
}

// Points `into` at the library's function of that name; a missing one is recorded in error
// (the first such only), naming the library by `label`.
template <class F>
bool bindFunction(void* handle, const char* label, const char* name, F& into, std::string& error) {
  into = reinterpret_cast<F>(::dlsym(handle, name));
  if (into == nullptr && error.empty()) error = std::string(label) + " has no " + name;
  return into != nullptr;
}

}  // namespace torvane::platform
