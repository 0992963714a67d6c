#include "internal/diag/diag.hpp"

#include <zip.h>

#include <memory>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/platform/hostname.hpp"
#include "internal/platform/zip.hpp"

namespace torvane::diag {

std::string platformName() {
#if defined(__x86_64__)
  constexpr std::string_view arch = "amd64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "arm64";
#elif defined(__i386__)
  constexpr std::string_view arch = "386";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return fmt::format("linux/{}", arch);
}

namespace {

template <class T>
void record(std::optional<T>& slot, Result<T> r, std::string_view what, std::vector<std::string>& errors) {
  if (r) {
    slot = std::move(*r);
  } else {
    errors.push_back(fmt::format("{}: {}", what, r.error().message()));
  }
}

// Length of the UTF-8 sequence at s[i], or 0 when it is not a valid one (each of its bytes
// then counts as a character of its own).
size_t utf8Len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

struct ZipDeleter {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct SourceDeleter {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

std::string zipErrorText(zip_error_t* e) {
  std::string t = zip_error_strerror(e);
  zip_error_fini(e);
  return t;
}

}  // namespace

json::Json toJson(const Bundle& b) {
  json::Json j = json::Json::object();
  j["generated_at"] = json::timeToJson(b.GeneratedAt);
  j["app_version"] = b.AppVersion;
  j["commit"] = b.Commit;
  j["build_date"] = b.BuildDate;
  j["platform"] = b.Platform;
  if (!b.Hostname.empty()) j["hostname"] = b.Hostname;
  if (b.Login) j["login"] = *b.Login;
  if (b.Status) j["status"] = *b.Status;
  if (b.Settings) j["settings"] = *b.Settings;
  if (b.Farway) j["farway"] = *b.Farway;
  j["log_line_count"] = b.LogLineCount;
  if (!b.Errors.empty()) j["errors"] = b.Errors;
  return j;
}

Result<Collected> Collect(const Context& ctx, Source* source, int64_t logTail, Clock& clock) {
  if (source == nullptr) return fail("diag: nil source");
  Collected c;
  Bundle& b = c.bundle;
  b.GeneratedAt = clock.now();
  b.AppVersion = buildinfo::Version;
  b.Commit = buildinfo::Commit;
  b.BuildDate = buildinfo::BuildDate;
  b.Platform = platformName();
  auto host = hostnameHook ? hostnameHook() : platform::hostName();
  if (host) b.Hostname = *host;

  record(b.Status, source->GetStatus(ctx), "status", b.Errors);
  record(b.Login, source->LoginStatus(ctx), "login", b.Errors);
  record(b.Settings, source->GetSettings(ctx), "settings", b.Errors);
  record(b.Farway, source->FarwayStatus(ctx), "farway", b.Errors);
  auto logs = source->GetLogs(ctx, logTail > 0 ? logTail : DefaultLogTail);
  if (logs) {
    c.logs = std::move(*logs);
  } else {
    b.Errors.push_back("logs: " + logs.error().message());
  }
  b.LogLineCount = static_cast<int64_t>(c.logs.size());
  return c;
}

namespace {

// A regular file readable and writable by its owner only. The archive's creator may have
// made its copy owner-only; without a mode of their own, extracted entries (the agent's
// state and log) would come out world-writable.
constexpr zip_uint32_t kEntryMode = 0100600;

Status writeZipFile(zip_t* z, const std::string& name, const std::string& body, TimePoint mod) {
  zip_source_t* src = zip_source_buffer(z, body.data(), body.size(), 0);
  if (src == nullptr) return failf("diag: create {}: {}", name, zip_strerror(z));
  const zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return failf("diag: create {}: {}", name, zip_strerror(z));
  }
  const auto u = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(z, u, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_mtime(z, u, std::chrono::system_clock::to_time_t(mod), 0) != 0 ||
      zip_file_set_external_attributes(z, u, 0, ZIP_OPSYS_UNIX, kEntryMode << 16) != 0) {
    return failf("diag: create {}: {}", name, zip_strerror(z));
  }
  return ok();
}

}  // namespace

Status WriteZip(const Writer& w, const Bundle& bundle, const std::vector<std::string>& logs,
                const std::string& netSnapshot) {
  // A missing library says so, rather than failing on the first of its calls.
  if (const std::string why = platform::loadZip(); !why.empty()) return fail(why);
  // libzip writes a whole archive at close; it is built in memory and then handed over.
  zip_error_t err;
  zip_error_init(&err);
  std::unique_ptr<zip_source_t, SourceDeleter> mem(zip_source_buffer_create(nullptr, 0, 0, &err));
  if (!mem) return fail(zipErrorText(&err));
  std::unique_ptr<zip_t, ZipDeleter> z(zip_open_from_source(mem.get(), ZIP_TRUNCATE, &err));
  if (!z) return fail(zipErrorText(&err));
  zip_error_fini(&err);
  zip_source_keep(mem.get());  // the archive's close would otherwise free it

  // The bodies must outlive the archive's close, which reads them.
  std::vector<std::pair<std::string, std::string>> entries;
  try {
    entries.emplace_back("diagnostics.json", json::marshalIndent(toJson(bundle), "", "  "));
  } catch (const std::exception& e) {
    return failf("diag: marshal bundle: {}", e.what());
  }
  std::string log;
  for (size_t i = 0; i < logs.size(); ++i) {
    if (i > 0) log += '\n';
    log += logs[i];
  }
  if (!log.empty()) log += '\n';
  entries.emplace_back("agent.log", std::move(log));
  if (!netSnapshot.empty()) entries.emplace_back("network.txt", netSnapshot);
  for (const auto& [name, body] : entries) {
    if (auto st = writeZipFile(z.get(), name, body, bundle.GeneratedAt); !st) return st;
  }
  if (zip_close(z.get()) != 0) return fail(zip_strerror(z.get()));
  (void)z.release();

  zip_source_t* s = mem.get();
  if (zip_source_open(s) != 0) return fail(zip_error_strerror(zip_source_error(s)));
  std::string buf(64 * 1024, '\0');
  Status st = ok();
  for (;;) {
    const zip_int64_t n = zip_source_read(s, buf.data(), buf.size());
    if (n < 0) {
      st = fail(zip_error_strerror(zip_source_error(s)));
      break;
    }
    if (n == 0) break;
    if (st = w(std::string_view(buf.data(), static_cast<size_t>(n))); !st) break;
  }
  zip_source_close(s);
  return st;
}

std::string sanitizeHostname(std::string_view hostname) {
  std::string out;
  for (size_t i = 0; i < hostname.size();) {
    const size_t n = utf8Len(hostname, i);
    const char c = hostname[i];
    const bool keep = n == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '.' || c == '_' || c == '-');
    out += keep ? c : '_';
    i += n == 0 ? 1 : n;
  }
  const size_t first = out.find_first_not_of("._");
  if (first == std::string::npos) return "";
  const size_t last = out.find_last_not_of("._");
  return out.substr(first, last - first + 1);
}

std::string FileName(const std::string& hostname, const std::tm& t) {
  const std::string stamp = fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", t.tm_year + 1900, t.tm_mon + 1,
                                        t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  const std::string host = sanitizeHostname(hostname);
  if (host.empty()) return "torvane-diagnostics-" + stamp + ".zip";
  return "torvane-diagnostics-" + host + "-" + stamp + ".zip";
}

}  // namespace torvane::diag
