#include "apps/desktop/diagnostics.hpp"

#include <fmt/format.h>

#include "apps/desktop/app.hpp"
#include "apps/desktop/openfolder.hpp"
#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/localtime.hpp"

namespace torvane::desktop {

namespace {

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

std::string Summary(const std::vector<std::string>& logs, const diag::Bundle& b) {
  std::string out;
  auto line = [&](const std::string& s) {
    out += s;
    out += '\n';
  };
  line("Torvane Diagnostics");
  line("Generated: " + text::formatRFC3339(b.GeneratedAt));
  line(fmt::format("Version: {} ({})", b.AppVersion, b.Commit));
  line("Platform: " + b.Platform);
  if (!b.Hostname.empty()) line("Hostname: " + b.Hostname);
  if (b.Login) {
    line("Agent ID: " + orDash(b.Login->AgentID));
    line("Org: " + orDash(b.Login->OrgName));
  }
  if (const auto& s = b.Status) {
    line("Connection: " + orDash(s->ConnectionState));
    line(fmt::format("Gateways: {}/{} connected", s->GatewaysConnected, s->GatewaysTotal));
    line("Primary gateway: " + orDash(s->GatewayID));
    line("Tunnel IP: " + orDash(s->TunnelIP));
    line("Policy: " + orDash(s->PolicyVersion));
    line(fmt::format("RX/TX: {} / {}", s->RXBytes, s->TXBytes));
    if (!s->LastError.empty()) line("Last error: " + s->LastError);
    if (s->KillSwitchActive) line("Kill switch: active");
    if (!s->KillSwitchError.empty()) line("Kill switch: enforced but not raised: " + s->KillSwitchError);
    if (!s->KillSwitchLowerError.empty()) {
      line("Kill switch: not lowered, its rules still hold: " + s->KillSwitchLowerError);
    } else if (s->KillSwitchKeptRules) {
      line("Kill switch: the previous run's rules still hold");
    }
  }
  if (b.Farway && !b.Farway->State.empty() && b.Farway->State != "disabled") {
    std::string f = "Farway: " + b.Farway->State;
    if (!b.Farway->PopRegion.empty()) f += " (" + b.Farway->PopRegion + ")";
    line(f);
  }
  for (const auto& e : b.Errors) line("Collect error: " + e);
  if (!logs.empty()) {
    line("");
    line("Recent logs:");
    line(text::join(logs, "\n"));
  }
  return out;
}

Status writeBundleFile(const std::string& path, const diag::Collected& c, const std::string& snapshot) {
  // Owner-only: the archive holds the agent's state and log, which are not for every local
  // user to read.
  auto file = files::OwnerOnlyFile::create(path);
  if (!file) return fail(wrap("create bundle", file.error()));
  auto st = diag::WriteZip([&](std::string_view data) { return file->write(data); }, c.bundle, c.logs, snapshot);
  if (!st) {
    (void)file->close();
    (void)files::remove(path);
    return fail(wrap("write bundle", st.error()));
  }
  if (auto cl = file->close(); !cl) {
    // An archive whose last bytes may be missing is no archive either.
    (void)files::remove(path);
    return fail(wrap("close bundle", cl.error()));
  }
  return ok();
}

// The agent as a diagnostics collection reads it: each read goes out on the client in use at
// that moment, so that a client another caller's failure closed costs the bundle nothing.
class App::CollectionReads {
 public:
  CollectionReads(App& app, std::shared_ptr<ipcclient::Client> c) : app_(app), c_(std::move(c)) {}
  Result<std::vector<std::string>> GetLogs(const Context& ctx, int64_t tail) {
    return read(ctx, ipc::method::GetLogs, {tail});
  }
  Result<ipc::SettingsResult> GetSettings(const Context& ctx) { return read(ctx, ipc::method::GetSettings); }
  Result<ipc::StatusResult> GetStatus(const Context& ctx) { return read(ctx, ipc::method::GetStatus); }
  Result<ipc::LoginStatusResult> LoginStatus(const Context& ctx) { return read(ctx, ipc::method::LoginStatus); }
  Result<ipc::FarwayStatusResult> FarwayStatus(const Context& ctx) { return read(ctx, ipc::method::FarwayStatus); }

 private:
  template <class M>
  typename M::Reply read(const Context& ctx, const M& method, const typename M::Args& args = {}) {
    auto op = [&](const Context& x, ipcclient::Client& c) { return c.call(x, method, args); };
    return app_.exchange(ctx, c_, op);
  }

  App& app_;
  std::shared_ptr<ipcclient::Client> c_;
};

Result<diag::Collected> App::collectBundle(int64_t n) {
  std::shared_ptr<ipcclient::Client> c;
  {
    MutexLock lock(cliMu_);
    if (auto st = nextLocked(c); !st) return fail(explained(st.error()));
  }
  auto [ctx, cancel] = withTimeout(Context::background(), kCollectTimeout, *opts_.clock);
  CancelGuard guard(cancel);
  // A failed read is recorded in the bundle, not tried again.
  CollectionReads reads(*this, std::move(c));
  diag::PipeSource<CollectionReads> source(reads);
  return diag::Collect(ctx, &source, n);
}

Result<std::string> App::ExportDiagnostics() {
  auto collected = collectBundle(kExportLogLines);
  if (!collected) return fail(collected.error());
  std::string snapshot;
  {
    auto [ctx, cancel] = withTimeout(Context::background(), kSnapshotTimeout);
    CancelGuard guard(cancel);
    snapshot = diag::NetworkSnapshot(ctx);
  }
  Shell* s = shell();
  if (!s) return fail(Error("no window to ask for a file name"));
  SaveDialogOptions o;
  o.title = kSaveDialogTitle;
  o.defaultFilename = diag::FileName(collected->bundle.Hostname, platform::localTime(opts_.clock->now()));
  o.filters.push_back({std::string(kZipFilterName), std::string(kZipFilterPattern)});
  auto path = s->saveFileDialog(o);
  if (!path) return fail(path.error());
  if (path->empty()) return std::string();
  if (auto st = writeBundleFile(*path, *collected, snapshot); !st) return fail(st.error());
  return *path;
}

Status App::CopyDiagnostics() {
  auto collected = collectBundle(kSummaryLogLines);
  if (!collected) return fail(collected.error());
  return CopyText(Summary(collected->logs, collected->bundle));
}

Status App::CopyText(const std::string& t) {
  Shell* s = shell();
  if (!s) return fail(Error("no window for the clipboard"));
  return s->setClipboardText(t);
}

Status App::OpenLogsFolder() { return openLogsFolder(logsFolder()); }

}  // namespace torvane::desktop
