#include "internal/base/files.hpp"
#include "internal/cli/logs.hpp"
#include "internal/platform/localtime.hpp"

namespace torvane::cli {

namespace {

json::Json listOrNull(const std::vector<std::string>& v) {
  return v.empty() ? json::Json(nullptr) : json::Json(v);
}

}  // namespace

Result<std::string> resolveBundlePath(const std::string& output, const std::string& defaultName) {
  if (output.empty()) return defaultName;
  if (files::isDir(output)) return files::joinPath(output, defaultName);
  const std::string parent = files::dirName(output);
  if (parent != "." && !files::exists(parent)) return failf("output directory does not exist: {}", parent);
  return output;
}

std::vector<std::string> bundleSections(const diag::Bundle& b) {
  std::vector<std::string> out;
  if (b.Status) out.emplace_back("status");
  if (b.Login) out.emplace_back("login");
  if (b.Settings) out.emplace_back("settings");
  if (b.Farway) out.emplace_back("farway");
  if (b.LogLineCount > 0) out.push_back(fmt::format("logs({})", b.LogLineCount));
  return out;
}

Status cmdDiagnostics(const Context& ctx, App& app, const std::vector<std::string>& args) {
  flags::FlagSet fs("diagnostics");
  std::string output;
  int64_t tail = diag::DefaultLogTail;
  fs.stringVar(&output, "o", "", "output file or directory (default: bundle name in current directory)");
  fs.intVar(&tail, "tail", diag::DefaultLogTail, "log lines to include");
  if (auto st = parseFlags(fs, args); !st) return st;
  // Words after the flags are ignored, as they always were for this command.
  return app.withDaemon(ctx, [&](Daemon& d) -> Status {
    diag::PipeSource<Daemon> daemon(d);
    diag::CountingSource source(daemon);
    auto collected = diag::Collect(ctx, &source, tail);
    if (!collected) return fail(collected.error());
    const diag::Bundle& b = collected->bundle;
    // An agent that turned every request away has nothing to archive: the user is told who
    // may connect rather than handed an archive of connection errors.
    if (source.answered() == 0 && source.firstError() &&
        refusedConnectionLine(*source.firstError(), runningAsRootHook())) {
      return fail(*source.firstError());
    }
    const std::string snapshot = diag::NetworkSnapshot(ctx);
    const std::string name = diag::FileName(b.Hostname, platform::localTime(app.timeNow()));
    auto path = resolveBundlePath(output, name);
    if (!path) return fail(path.error());

    // Owner-only: the archive holds the agent's state and log, which are not for every
    // local user to read.
    auto file = files::OwnerOnlyFile::create(*path);
    if (!file) return fail(wrap("create bundle", file.error()));
    auto st = diag::WriteZip([&](std::string_view data) { return file->write(data); }, b, collected->logs, snapshot);
    if (!st) {
      // The write error is what the user sees; the partial archive is removed best effort.
      (void)file->close();
      (void)files::remove(*path);
      return fail(wrap("write bundle", st.error()));
    }
    if (auto c = file->close(); !c) return fail(wrap("close bundle", c.error()));

    if (app.jsonMode()) {
      json::Json j = json::Json::object();
      j["errors"] = listOrNull(b.Errors);
      j["ok"] = true;
      j["path"] = *path;
      j["sections"] = listOrNull(bundleSections(b));
      return app.emit(j, [] { return Block(); });
    }
    app.ok("Diagnostics bundle written to " + *path);
    for (const auto& e : b.Errors) app.print(Block(app.Theme.Muted("  partial: " + e)));
    return ok();
  });
}

}  // namespace torvane::cli
