#include "internal/platform/zip.hpp"

#include <zip.h>

#include "internal/platform/dynlib_linux.hpp"

// Every libzip function the tree calls is defined here and forwarded to the opened library.
// One that is not listed leaves the link with an undefined reference, since the programs do
// not link libzip itself: add it to the list and a forwarder below.

#define TORVANE_ZIP_FUNCTIONS(X)                                                                        \
  X(zip_close) X(zip_discard) X(zip_error_fini) X(zip_error_init) X(zip_error_strerror) X(zip_file_add) \
  X(zip_file_set_external_attributes) X(zip_file_set_mtime) X(zip_open_from_source)                     \
  X(zip_set_file_compression) X(zip_source_buffer) X(zip_source_buffer_create) X(zip_source_close)      \
  X(zip_source_error) X(zip_source_free) X(zip_source_keep) X(zip_source_open) X(zip_source_read)       \
  X(zip_strerror)

namespace torvane::platform {
namespace {

constexpr const char* kLibrary = "libzip.so.4";

struct Library {
  std::string error;
#define TORVANE_ZIP_FIELD(name) decltype(&::name) name = nullptr;
  TORVANE_ZIP_FUNCTIONS(TORVANE_ZIP_FIELD)
#undef TORVANE_ZIP_FIELD
  // What zip_source_error answers without a library (no source can exist then).
  mutable zip_error_t noSourceError{};

  bool open() const { return error.empty(); }
};

Library openLibrary() {
  Library l;
  void* h = openDynamicLibrary(kLibrary, l.error);
  if (h == nullptr) return l;
#define TORVANE_ZIP_BIND(name) bindFunction(h, "libzip", #name, l.name, l.error);
  TORVANE_ZIP_FUNCTIONS(TORVANE_ZIP_BIND)
#undef TORVANE_ZIP_BIND
  return l;
}

// Opened once; a thread that asks while another opens it waits for that one opening.
const Library& library() {
  static const Library l = openLibrary();
  return l;
}

// The opened library's function, called with args; without a library, `closed` instead.
template <class F, class Closed, class... Args>
auto forward(F Library::* fn, Closed closed, Args... args) {
  const Library& l = library();
  return l.open() ? (l.*fn)(args...) : closed(l);
}

}  // namespace

std::string loadZip() { return library().error; }

}  // namespace torvane::platform

using torvane::platform::forward;
using torvane::platform::Library;

// Without the library, each forwarder answers as libzip does for an operation that failed,
// and the error texts carry the loader's message.
extern "C" {

int zip_close(zip_t* z) {
  return forward(&Library::zip_close, [](const Library&) { return -1; }, z);
}

void zip_discard(zip_t* z) {
  forward(&Library::zip_discard, [](const Library&) {}, z);
}

void zip_error_fini(zip_error_t* e) {
  forward(&Library::zip_error_fini, [](const Library&) {}, e);
}

void zip_error_init(zip_error_t* e) {
  forward(&Library::zip_error_init, [e](const Library&) { *e = zip_error_t{}; }, e);
}

const char* zip_error_strerror(zip_error_t* e) {
  return forward(&Library::zip_error_strerror, [](const Library& l) { return l.error.c_str(); }, e);
}

zip_int64_t zip_file_add(zip_t* z, const char* name, zip_source_t* s, zip_flags_t flags) {
  return forward(&Library::zip_file_add, [](const Library&) { return zip_int64_t{-1}; }, z, name, s, flags);
}

int zip_file_set_external_attributes(zip_t* z, zip_uint64_t i, zip_flags_t flags, zip_uint8_t os, zip_uint32_t a) {
  return forward(&Library::zip_file_set_external_attributes, [](const Library&) { return -1; }, z, i, flags, os, a);
}

int zip_file_set_mtime(zip_t* z, zip_uint64_t i, time_t mtime, zip_flags_t flags) {
  return forward(&Library::zip_file_set_mtime, [](const Library&) { return -1; }, z, i, mtime, flags);
}

zip_t* zip_open_from_source(zip_source_t* s, int flags, zip_error_t* e) {
  return forward(&Library::zip_open_from_source, [](const Library&) { return static_cast<zip_t*>(nullptr); }, s,
                 flags, e);
}

int zip_set_file_compression(zip_t* z, zip_uint64_t i, zip_int32_t method, zip_uint32_t level) {
  return forward(&Library::zip_set_file_compression, [](const Library&) { return -1; }, z, i, method, level);
}

zip_source_t* zip_source_buffer(zip_t* z, const void* data, zip_uint64_t len, int freep) {
  return forward(&Library::zip_source_buffer, [](const Library&) { return static_cast<zip_source_t*>(nullptr); },
                 z, data, len, freep);
}

zip_source_t* zip_source_buffer_create(const void* data, zip_uint64_t len, int freep, zip_error_t* e) {
  return forward(&Library::zip_source_buffer_create,
                 [](const Library&) { return static_cast<zip_source_t*>(nullptr); }, data, len, freep, e);
}

int zip_source_close(zip_source_t* s) {
  return forward(&Library::zip_source_close, [](const Library&) { return -1; }, s);
}

zip_error_t* zip_source_error(zip_source_t* s) {
  return forward(&Library::zip_source_error, [](const Library& l) { return &l.noSourceError; }, s);
}

void zip_source_free(zip_source_t* s) {
  forward(&Library::zip_source_free, [](const Library&) {}, s);
}

void zip_source_keep(zip_source_t* s) {
  forward(&Library::zip_source_keep, [](const Library&) {}, s);
}

int zip_source_open(zip_source_t* s) {
  return forward(&Library::zip_source_open, [](const Library&) { return -1; }, s);
}

zip_int64_t zip_source_read(zip_source_t* s, void* data, zip_uint64_t len) {
  return forward(&Library::zip_source_read, [](const Library&) { return zip_int64_t{-1}; }, s, data, len);
}

const char* zip_strerror(zip_t* z) {
  return forward(&Library::zip_strerror, [](const Library& l) { return l.error.c_str(); }, z);
}

}  // extern "C"
