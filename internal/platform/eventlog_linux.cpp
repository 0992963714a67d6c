#include "internal/platform/eventlog.hpp"

#include <mutex>

#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/appendfile.hpp"
#include "internal/platform/paths.hpp"
#include "internal/platform/registry.hpp"

namespace torvane::platform {
namespace {

constexpr std::string_view kSourcesKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

std::string sourceKey(std::string_view source) { return std::string(kSourcesKey) + std::string(source); }

Status validSource(std::string_view source) {
  if (source.empty() || source.find_first_of("\\/") != std::string_view::npos ||
      source.find('\0') != std::string_view::npos) {
    return fail(Error("The name is invalid."));
  }
  return ok();
}

class FileEventLog final : public EventLog {
 public:
  FileEventLog(std::string source, std::unique_ptr<AppendFile> file)
      : source_(std::move(source)), file_(std::move(file)) {}

  Status info(uint32_t id, std::string_view msg) override { return write("information", id, msg); }
  Status warning(uint32_t id, std::string_view msg) override { return write("warning", id, msg); }
  Status error(uint32_t id, std::string_view msg) override { return write("error", id, msg); }

  Status close() override {
    std::lock_guard lock(mu_);
    if (!file_) return ok();
    auto st = file_->close();
    file_.reset();
    return st;
  }

 private:
  std::string source_;
  std::mutex mu_;
  std::unique_ptr<AppendFile> file_;

  // One line per entry, written whole, so entries of several writers never interleave.
  Status write(std::string_view type, uint32_t id, std::string_view msg) {
    json::Json e = json::Json::object();
    e["time"] = text::formatRFC3339Nano(systemClock().now());
    e["type"] = type;
    e["source"] = source_;
    e["event_id"] = id;
    e["message"] = msg;
    std::string line = json::marshal(e) + "\n";
    std::lock_guard lock(mu_);
    if (!file_) return fail(Error("event log is closed"));
    auto n = file_->write(line);
    if (!n) return fail(n.error());
    return ok();
  }
};

}  // namespace

std::string eventLogPath() { return agentLogPath("eventlog.jsonl"); }

Result<std::unique_ptr<EventLog>> openEventLog(std::string_view source) {
  if (auto st = validSource(source); !st) return fail(st.error());
  std::string path = eventLogPath();
  if (auto st = files::mkdirAll(files::dirName(path), 0755); !st) return fail(st.error());
  auto f = openAppendFile(path, 0600);
  if (!f) return fail(f.error());
  return std::unique_ptr<EventLog>(new FileEventLog(std::string(source), std::move(*f)));
}

Status installEventSource(std::string_view source, std::string_view messageFile, uint32_t typesSupported) {
  if (auto st = validSource(source); !st) return st;
  auto reg = machineRegistry();
  std::string key = sourceKey(source);
  auto existing = reg->readKey(key);
  if (!existing) return fail(existing.error());
  if (*existing) return failf("{} registry key already exists", source);
  if (auto st = reg->createKey(key); !st) return st;
  if (auto st = reg->setString(key, "EventMessageFile", std::string(messageFile)); !st) return st;
  return reg->setDWORD(key, "TypesSupported", typesSupported);
}

Status removeEventSource(std::string_view source) {
  if (auto st = validSource(source); !st) return st;
  return machineRegistry()->deleteKey(sourceKey(source));
}

Result<std::optional<std::string>> eventSourceMessageFile(std::string_view source) {
  if (auto st = validSource(source); !st) return fail(st.error());
  auto kv = machineRegistry()->readKey(sourceKey(source));
  if (!kv) return fail(kv.error());
  if (!*kv) return std::optional<std::string>();
  auto file = (*kv)->getString("EventMessageFile");
  return std::optional<std::string>(file.value_or(""));
}

Result<std::vector<EventEntry>> readEventLog() {
  auto data = files::readFile(eventLogPath());
  if (!data) return fail(data.error());
  std::vector<EventEntry> out;
  for (const auto& line : text::split(*data, "\n")) {
    if (line.empty()) continue;
    auto j = json::parse(line);
    if (!j || !j->is_object()) continue;
    EventEntry e;
    int64_t id = 0;
    json::Reader r(*j, "EventEntry");
    r.get("time", e.time).get("type", e.type).get("source", e.source).get("event_id", id).get("message", e.message);
    if (!r.ok()) continue;
    e.eventID = static_cast<uint32_t>(id);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace torvane::platform
