#include "internal/platform/md4c.hpp"

#include <md4c.h>

#include "internal/platform/dynlib_linux.hpp"

namespace torvane::platform {
namespace {

constexpr const char* kLibrary = "libmd4c.so.0";

struct Library {
  std::string error;
  decltype(&::md_parse) parse = nullptr;
};

Library openLibrary() {
  Library l;
  if (void* h = openDynamicLibrary(kLibrary, l.error)) bindFunction(h, "libmd4c", "md_parse", l.parse, l.error);
  return l;
}

// Opened once; a thread that asks while another opens it waits for that one opening.
const Library& library() {
  static const Library l = openLibrary();
  return l;
}

}  // namespace

std::string loadMd4c() { return library().error; }

}  // namespace torvane::platform

// Without the library the parse fails as md4c's own does for a parser that gave up, and the
// caller shows the text without Markdown.
extern "C" int md_parse(const MD_CHAR* text, MD_SIZE size, const MD_PARSER* parser, void* userdata) {
  const auto& l = torvane::platform::library();
  return l.error.empty() ? l.parse(text, size, parser, userdata) : -1;
}
