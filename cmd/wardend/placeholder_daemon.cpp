#include "cmd/wardend/placeholder_daemon.hpp"

namespace torvane::wardend {

PlaceholderDaemon::PlaceholderDaemon(std::string cfgPath, log::LoggerPtr logger)
    : cfgPath_(std::move(cfgPath)), logger_(logger ? std::move(logger) : log::New("info")) {}

void PlaceholderDaemon::SetLogFilePath(const std::string& path) {
  std::lock_guard lock(mu_);
  logFile_ = path;
}

Status PlaceholderDaemon::RunWithIPC(const Context& ctx) {
  logger_->info("daemon starting", {{"config", cfgPath_}});
  logger_->warn("placeholder daemon: this build has no connection engine and no IPC server; waiting for stop");
  ctx.wait();
  auto reason = ctx.err();
  logger_->info("daemon stopping", {{"reason", reason ? reason->message() : std::string()}});
  return ok();
}

}  // namespace torvane::wardend
