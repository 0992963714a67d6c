// The diagnostics archive: the agent's state as the pipe reports it, the tail of its log
// and a snapshot of the host's network configuration, in one zip for support. Linked into
// kelvoctl and the desktop program; the caller opens and closes the destination file.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/ipc/types.hpp"

namespace torvane::diag {

inline constexpr int64_t DefaultLogTail = 5000;
inline constexpr Duration snapshotCmdTimeout = std::chrono::seconds(5);

// Written as the archive's "diagnostics.json".
struct Bundle {
  TimePoint GeneratedAt{};
  std::string AppVersion;
  std::string Commit;
  std::string BuildDate;
  std::string Platform;
  std::string Hostname;  // empty when it could not be read
  std::optional<ipc::LoginStatusResult> Login;
  std::optional<ipc::StatusResult> Status;
  std::optional<ipc::SettingsResult> Settings;
  std::optional<ipc::FarwayStatusResult> Farway;
  int64_t LogLineCount = 0;
  std::vector<std::string> Errors;
};
json::Json toJson(const Bundle& b);

// This machine's answer to Go's GOOS/GOARCH ("linux/amd64"); the desktop program reports it
// as well.
std::string platformName();

// What Collect reads from; the pipe client in both programs.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<std::vector<std::string>> GetLogs(const Context& ctx, int64_t tail) = 0;
  virtual Result<ipc::SettingsResult> GetSettings(const Context& ctx) = 0;
  virtual Result<ipc::StatusResult> GetStatus(const Context& ctx) = 0;
  virtual Result<ipc::LoginStatusResult> LoginStatus(const Context& ctx) = 0;
  virtual Result<ipc::FarwayStatusResult> FarwayStatus(const Context& ctx) = 0;
};

// Any object with the pipe's read calls of the same names (the pipe client, or a program's
// own view of the agent over it) as a source: both programs read the agent this way.
template <class Pipe>
class PipeSource final : public Source {
 public:
  explicit PipeSource(Pipe& p) : p_(p) {}
  Result<std::vector<std::string>> GetLogs(const Context& ctx, int64_t tail) override { return p_.GetLogs(ctx, tail); }
  Result<ipc::SettingsResult> GetSettings(const Context& ctx) override { return p_.GetSettings(ctx); }
  Result<ipc::StatusResult> GetStatus(const Context& ctx) override { return p_.GetStatus(ctx); }
  Result<ipc::LoginStatusResult> LoginStatus(const Context& ctx) override { return p_.LoginStatus(ctx); }
  Result<ipc::FarwayStatusResult> FarwayStatus(const Context& ctx) override { return p_.FarwayStatus(ctx); }

 private:
  Pipe& p_;
};

// Passes each call on to another source and keeps count of how they went: a caller whose
// connection may be out of step after a failure, or that was answered nothing at all, acts
// on it once the collection is done.
class CountingSource final : public Source {
 public:
  explicit CountingSource(Source& inner) : inner_(inner) {}
  Result<std::vector<std::string>> GetLogs(const Context& ctx, int64_t tail) override {
    return counted(inner_.GetLogs(ctx, tail));
  }
  Result<ipc::SettingsResult> GetSettings(const Context& ctx) override { return counted(inner_.GetSettings(ctx)); }
  Result<ipc::StatusResult> GetStatus(const Context& ctx) override { return counted(inner_.GetStatus(ctx)); }
  Result<ipc::LoginStatusResult> LoginStatus(const Context& ctx) override { return counted(inner_.LoginStatus(ctx)); }
  Result<ipc::FarwayStatusResult> FarwayStatus(const Context& ctx) override {
    return counted(inner_.FarwayStatus(ctx));
  }

  int answered() const { return answered_; }
  // The first failure; none when every call was answered.
  const std::optional<Error>& firstError() const { return firstError_; }

 private:
  template <class T>
  Result<T> counted(Result<T> r) {
    if (r) {
      ++answered_;
    } else if (!firstError_) {
      firstError_ = r.error();
    }
    return r;
  }

  Source& inner_;
  int answered_ = 0;
  std::optional<Error> firstError_;
};

struct Collected {
  Bundle bundle;
  std::vector<std::string> logs;
};

// Fails only without a source ("diag: nil source"); each failed call is recorded in the
// bundle's errors instead. A logTail of 0 or less asks for DefaultLogTail lines. The bundle
// is dated by `clock`.
Result<Collected> Collect(const Context& ctx, Source* source, int64_t logTail, Clock& clock = systemClock());

// Receives the archive's bytes; the first failure ends the writing.
using Writer = std::function<Status(std::string_view)>;

// Writes the whole archive. What was written before a failure stays with the writer.
Status WriteZip(const Writer& w, const Bundle& bundle, const std::vector<std::string>& logs,
                const std::string& netSnapshot);

// "torvane-diagnostics-[host-]YYYYMMDD-HHMMSS.zip" from a broken-down time in the zone the
// caller chose (both programs pass the local time).
std::string FileName(const std::string& hostname, const std::tm& now);
std::string sanitizeHostname(std::string_view hostname);

// The host's interfaces and the output of the platform's network commands, one "== Title =="
// section each; never fails.
std::string NetworkSnapshot(const Context& ctx);

// Windows' ipconfig /all already lists every adapter with its addresses; elsewhere the
// snapshot starts with the interfaces as the agent's platform layer sees them.
#ifdef _WIN32
inline constexpr bool snapshotListsInterfaces = false;
#else
inline constexpr bool snapshotListsInterfaces = true;
#endif

struct snapshotCmd {
  std::string title;
  std::string name;
  std::vector<std::string> args;
  // Written in place of no output at all, so that an empty section reads as checked and
  // empty rather than as a failure to look; empty: nothing is written.
  std::string whenEmpty = {};
};
std::vector<snapshotCmd> platformCommands();
std::string interfacesDump();
std::string runSnapshotCmd(const Context& ctx, const std::string& name, const std::vector<std::string>& args);

// Overridable for tests: the commands the snapshot runs, and the host-name lookup.
inline std::function<std::vector<snapshotCmd>()> platformCommandsHook = platformCommands;
inline std::function<Result<std::string>()> hostnameHook;

}  // namespace torvane::diag
