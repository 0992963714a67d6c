#include "internal/platform/eventlog.hpp"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "internal/base/mutex.hpp"
#include "internal/base/text.hpp"
#include "internal/base/win32_windows.hpp"

namespace torvane::platform {
namespace {

constexpr wchar_t kApplicationLog[] = L"Application";

class SystemEventLog final : public EventLog {
 public:
  SystemEventLog(HANDLE h, std::wstring source) : h_(h), source_(std::move(source)) {}
  ~SystemEventLog() override { (void)close(); }

  Status info(uint32_t id, std::string_view msg) override { return report(EVENTLOG_INFORMATION_TYPE, id, msg); }
  Status warning(uint32_t id, std::string_view msg) override { return report(EVENTLOG_WARNING_TYPE, id, msg); }
  Status error(uint32_t id, std::string_view msg) override { return report(EVENTLOG_ERROR_TYPE, id, msg); }

  Status close() override {
    HANDLE h = nullptr;
    {
      MutexLock lock(mu_);
      h = std::exchange(h_, nullptr);
    }
    if (h != nullptr && !::DeregisterEventSource(h)) return fail(win32::systemError("close event log", ::GetLastError()));
    return ok();
  }

 private:
  Mutex mu_;
  HANDLE h_ GUARDED_BY(mu_);
  std::wstring source_;

  // The message travels as the entry's one insertion string; with no message file for the id,
  // the viewer shows it as it is.
  Status report(WORD type, uint32_t id, std::string_view msg) EXCLUDES(mu_) {
    const std::wstring text = win32::widen(msg);
    const wchar_t* strings[] = {text.c_str()};
    MutexLock lock(mu_);
    if (h_ == nullptr) return fail(Error("event log is closed"));
    if (!::ReportEventW(h_, type, 0, id, nullptr, 1, 0, strings, nullptr)) {
      return fail(win32::systemError("write event log", ::GetLastError()));
    }
    return ok();
  }
};

std::string typeName(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return "error";
    case EVENTLOG_WARNING_TYPE:
      return "warning";
    default:
      return "information";
  }
}

}  // namespace

// The system keeps the log; there is no file of ours.
std::string eventLogPath() { return {}; }

Result<std::unique_ptr<EventLog>> openEventLog(std::string_view source) {
  if (auto st = validEventSource(source); !st) return fail(st.error());
  std::wstring wide = win32::widen(source);
  HANDLE h = ::RegisterEventSourceW(nullptr, wide.c_str());
  if (h == nullptr) return fail(win32::systemError("open event log", ::GetLastError()));
  return std::unique_ptr<EventLog>(new SystemEventLog(h, std::move(wide)));
}

Result<std::vector<EventEntry>> readEventLog() {
  HANDLE log = ::OpenEventLogW(nullptr, kApplicationLog);
  if (log == nullptr) return fail(win32::systemError("open event log", ::GetLastError()));
  std::vector<EventEntry> out;
  std::vector<BYTE> buf(64 * 1024);
  Status st = ok();
  for (;;) {
    DWORD read = 0, needed = 0;
    if (!::ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buf.data(),
                         static_cast<DWORD>(buf.size()), &read, &needed)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_INSUFFICIENT_BUFFER && needed > buf.size()) {
        buf.resize(needed);
        continue;
      }
      if (err != ERROR_HANDLE_EOF) st = fail(win32::systemError("read event log", err));
      break;
    }
    for (DWORD at = 0; at + sizeof(EVENTLOGRECORD) <= read;) {
      const auto* rec = reinterpret_cast<const EVENTLOGRECORD*>(buf.data() + at);
      if (rec->Length == 0) break;
      // The source name follows the fixed part; the insertion strings sit at their offset.
      const auto* source = reinterpret_cast<const wchar_t*>(rec + 1);
      std::string message;
      const auto* s = reinterpret_cast<const wchar_t*>(reinterpret_cast<const BYTE*>(rec) + rec->StringOffset);
      for (WORD i = 0; i < rec->NumStrings; ++i, s += wcslen(s) + 1) message += (i ? " " : "") + win32::narrow(s);
      const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(rec->TimeGenerated));
      // The low 16 bits are the id the writer gave; the rest are severity and facility.
      out.push_back(EventEntry{text::formatRFC3339Nano(when), typeName(rec->EventType), win32::narrow(source),
                               rec->EventID & 0xFFFF, std::move(message)});
      at += rec->Length;
    }
  }
  ::CloseEventLog(log);
  if (!st) return fail(st.error());
  return out;
}

}  // namespace torvane::platform
