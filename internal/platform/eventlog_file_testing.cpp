// Built only where the file-backed log stands in for the journal (not in the Windows build).
#ifndef _WIN32
#include "internal/platform/eventlog.hpp"
#include "internal/platform/eventlog_file_testing.hpp"

#include <mutex>

#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/record_codec.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/appendfile.hpp"
#include "internal/platform/paths.hpp"

namespace torvane::platform {
namespace {

// One line of the log. The id is read wide and narrowed, as entries were always read.
struct EventLine {
  std::string time;
  std::string type;
  std::string source;
  int64_t eventID = 0;
  std::string message;
};
TORVANE_RECORD_DECLARE(EventLine)
TORVANE_RECORD_DEFINE(EventLine, "EventEntry", [](auto& r, auto&& f) {
  f("time", r.time, json::always);
  f("type", r.type, json::always);
  f("source", r.source, json::always);
  f("event_id", r.eventID, json::always);
  f("message", r.message, json::always);
})

class FileEventLog final : public EventLog {
 public:
  FileEventLog(std::string source, std::unique_ptr<AppendFile> file)
      : source_(std::move(source)), file_(std::move(file)) {}

  Status info(uint32_t id, std::string_view msg) override { return write("information", id, msg); }
  Status warning(uint32_t id, std::string_view msg) override { return write("warning", id, msg); }
  Status error(uint32_t id, std::string_view msg) override { return write("error", id, msg); }

  Status close() override {
    MutexLock lock(mu_);
    if (!file_) return ok();
    auto st = file_->close();
    file_.reset();
    return st;
  }

 private:
  std::string source_;
  Mutex mu_;
  std::unique_ptr<AppendFile> file_ GUARDED_BY(mu_);

  // One line per entry, written whole, so entries of several writers never interleave.
  Status write(std::string_view type, uint32_t id, std::string_view msg) EXCLUDES(mu_) {
    std::string line = json::marshalRecord(EventLine{text::formatRFC3339Nano(systemClock().now()), std::string(type),
                                                     source_, id, std::string(msg)}) +
                       "\n";
    MutexLock lock(mu_);
    if (!file_) return fail(Error("event log is closed"));
    auto n = file_->write(line);
    if (!n) return fail(n.error());
    return ok();
  }
};

}  // namespace

std::string eventLogPath() { return agentLogPath("eventlog.jsonl"); }

Result<std::unique_ptr<EventLog>> openFileEventLog(std::string_view source) {
  if (auto st = validEventSource(source); !st) return fail(st.error());
  std::string path = eventLogPath();
  if (auto st = files::mkdirAll(files::dirName(path), 0755); !st) return fail(st.error());
  auto f = openAppendFile(path, 0600);
  if (!f) return fail(f.error());
  return std::unique_ptr<EventLog>(new FileEventLog(std::string(source), std::move(*f)));
}

Result<std::vector<EventEntry>> readEventLog() {
  auto data = files::readFile(eventLogPath());
  if (!data) return fail(data.error());
  std::vector<EventEntry> out;
  for (const auto& line : text::split(*data, "\n")) {
    if (line.empty()) continue;
    auto j = json::parse(line);
    if (!j || !j->is_object()) continue;
    EventLine e;
    if (!json::decodeRecord(*j, e)) continue;
    out.push_back(EventEntry{std::move(e.time), std::move(e.type), std::move(e.source), static_cast<uint32_t>(e.eventID),
                             std::move(e.message)});
  }
  return out;
}

}  // namespace torvane::platform
#endif
