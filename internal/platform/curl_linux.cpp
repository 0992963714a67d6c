#include "internal/platform/curl.hpp"

// The header's type-checking macros would rewrite the definitions below.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "internal/platform/dynlib_linux.hpp"

// Every libcurl function the tree calls is defined here and forwarded to the opened
// library. One that is not listed leaves the link with an undefined reference, since the
// programs do not link libcurl itself: add it to the table and a forwarder below.

namespace torvane::platform {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

struct Library {
  std::string error;
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;

  bool open() const { return error.empty(); }
};

template <class F>
bool bind(void* handle, const char* name, F& into, std::string& error) {
  return bindFunction(handle, "libcurl", name, into, error);
}

Library openLibrary() {
  Library l;
  void* h = openDynamicLibrary(kLibrary, l.error);
  if (h == nullptr) return l;
  std::string& e = l.error;
  bind(h, "curl_global_init", l.global_init, e);
  bind(h, "curl_free", l.free, e);
  bind(h, "curl_slist_append", l.slist_append, e);
  bind(h, "curl_slist_free_all", l.slist_free_all, e);
  bind(h, "curl_easy_init", l.easy_init, e);
  bind(h, "curl_easy_cleanup", l.easy_cleanup, e);
  bind(h, "curl_easy_reset", l.easy_reset, e);
  bind(h, "curl_easy_setopt", l.easy_setopt, e);
  bind(h, "curl_easy_getinfo", l.easy_getinfo, e);
  bind(h, "curl_easy_perform", l.easy_perform, e);
  bind(h, "curl_easy_strerror", l.easy_strerror, e);
  bind(h, "curl_multi_init", l.multi_init, e);
  bind(h, "curl_multi_cleanup", l.multi_cleanup, e);
  bind(h, "curl_multi_add_handle", l.multi_add_handle, e);
  bind(h, "curl_multi_remove_handle", l.multi_remove_handle, e);
  bind(h, "curl_multi_perform", l.multi_perform, e);
  bind(h, "curl_multi_poll", l.multi_poll, e);
  bind(h, "curl_multi_wakeup", l.multi_wakeup, e);
  bind(h, "curl_multi_info_read", l.multi_info_read, e);
  bind(h, "curl_url", l.url, e);
  bind(h, "curl_url_cleanup", l.url_cleanup, e);
  bind(h, "curl_url_set", l.url_set, e);
  bind(h, "curl_url_get", l.url_get, e);
  bind(h, "curl_url_strerror", l.url_strerror, e);
  // The library's own initialisation, with the flags every caller in the tree gives, so that
  // a caller's curl_global_init need not wait for the opening (see there).
  if (l.open()) {
    if (const CURLcode rc = l.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      l.error = std::string("initialise libcurl: ") + l.easy_strerror(rc);
    }
  }
  return l;
}

// Opened once; a thread that asks while another opens it waits for that one opening.
const Library& library() {
  static const Library l = openLibrary();
  return l;
}

}  // namespace

std::string loadCurl() { return library().error; }

}  // namespace torvane::platform

using torvane::platform::library;

// libcurl's header fixes the variadic functions' last named parameter as an enumeration;
// clang warns about va_start after a parameter that undergoes promotion, though these
// enumerations are int-sized and pass exactly as libcurl's own definitions receive them.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// With the library missing, each forwarder answers as libcurl does for a failed
// initialisation or an absent handle, and the error texts carry the loader's message.
extern "C" {

// The opening initialises the library with the default flags: asking for those returns at
// once, so that a transport built while the library is still opening (the agent builds its
// clients at start) does not wait for it; its first transfer does, if it comes that early.
// A library that fails to open or initialise fails every later call with that error.
CURLcode curl_global_init(long flags) {
  if (flags == CURL_GLOBAL_DEFAULT) return CURLE_OK;
  const auto& l = library();
  return l.open() ? l.global_init(flags) : CURLE_FAILED_INIT;
}

void curl_free(void* p) {
  const auto& l = library();
  if (l.open()) l.free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  const auto& l = library();
  return l.open() ? l.slist_append(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  const auto& l = library();
  if (l.open()) l.slist_free_all(list);
}

CURL* curl_easy_init() {
  const auto& l = library();
  return l.open() ? l.easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* h) {
  const auto& l = library();
  if (l.open()) l.easy_cleanup(h);
}

void curl_easy_reset(CURL* h) {
  const auto& l = library();
  if (l.open()) l.easy_reset(h);
}

// The value's type follows from the option's number, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  const auto& l = library();
  if (!l.open()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = l.easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = l.easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = l.easy_setopt(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = l.easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = l.easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  const auto& l = library();
  if (!l.open()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  const CURLcode rc = l.easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* h) {
  const auto& l = library();
  return l.open() ? l.easy_perform(h) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  const auto& l = library();
  return l.open() ? l.easy_strerror(code) : l.error.c_str();
}

CURLM* curl_multi_init() {
  const auto& l = library();
  return l.open() ? l.multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  const auto& l = library();
  return l.open() ? l.multi_cleanup(m) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  const auto& l = library();
  return l.open() ? l.multi_add_handle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  const auto& l = library();
  return l.open() ? l.multi_remove_handle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  const auto& l = library();
  return l.open() ? l.multi_perform(m, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra[], unsigned int extraCount, int timeoutMs, int* ready) {
  const auto& l = library();
  return l.open() ? l.multi_poll(m, extra, extraCount, timeoutMs, ready) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  const auto& l = library();
  return l.open() ? l.multi_wakeup(m) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* queued) {
  const auto& l = library();
  return l.open() ? l.multi_info_read(m, queued) : nullptr;
}

CURLU* curl_url() {
  const auto& l = library();
  return l.open() ? l.url() : nullptr;
}

void curl_url_cleanup(CURLU* u) {
  const auto& l = library();
  if (l.open()) l.url_cleanup(u);
}

CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* content, unsigned int flags) {
  const auto& l = library();
  return l.open() ? l.url_set(u, part, content, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  const auto& l = library();
  return l.open() ? l.url_get(u, part, out, flags) : CURLUE_BAD_HANDLE;
}

const char* curl_url_strerror(CURLUcode code) {
  const auto& l = library();
  return l.open() ? l.url_strerror(code) : l.error.c_str();
}

}  // extern "C"
