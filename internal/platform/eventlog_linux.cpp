#include "internal/platform/eventlog.hpp"

#include <syslog.h>

#include "internal/base/mutex.hpp"
#include "internal/platform/systemd_linux.hpp"

namespace torvane::platform {
namespace {

// Entries keep what the Windows event log holds of them: the source (as the syslog
// identifier, so `journalctl -t TorvaneAgent` finds them), the type (as the priority and by
// name) and the event id.
class JournalEventLog final : public EventLog {
 public:
  explicit JournalEventLog(std::string source) : source_(std::move(source)) {}

  Status info(uint32_t id, std::string_view msg) override { return write(LOG_INFO, "information", id, msg); }
  Status warning(uint32_t id, std::string_view msg) override { return write(LOG_WARNING, "warning", id, msg); }
  Status error(uint32_t id, std::string_view msg) override { return write(LOG_ERR, "error", id, msg); }

  Status close() override {
    MutexLock lock(mu_);
    closed_ = true;
    return ok();
  }

 private:
  std::string source_;
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;

  Status write(int priority, std::string_view type, uint32_t id, std::string_view msg) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (closed_) return fail(Error("event log is closed"));
    }
    return systemd::journalSendHook({
        "MESSAGE=" + std::string(msg),
        fmt::format("PRIORITY={}", priority),
        "SYSLOG_IDENTIFIER=" + source_,
        "TORVANE_EVENT_TYPE=" + std::string(type),
        fmt::format("TORVANE_EVENT_ID={}", id),
    });
  }
};

}  // namespace

Result<std::unique_ptr<EventLog>> openEventLog(std::string_view source) {
  if (auto st = validEventSource(source); !st) return fail(st.error());
  return std::unique_ptr<EventLog>(new JournalEventLog(std::string(source)));
}

}  // namespace torvane::platform
