#include "apps/desktop/update_relaunch.hpp"

#include <thread>

#include "apps/desktop/app.hpp"
#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/selfupdate/selfupdate.hpp"

namespace torvane::desktop {

namespace {

constexpr std::string_view kStateArranged = "arranged";
constexpr std::string_view kStateFailed = "failed";

const Error ErrNoMarkerPath{"selfupdate: no install marker path on this platform"};
const Error ErrRelaunchUnsupported{"selfupdate: desktop relaunch is only supported on macOS"};

// This machine has no place where an installer leaves its marker.
constexpr std::string_view kMarkerPath = "";

Error invalidMarker(const Error& cause) {
  return Error("selfupdate: invalid install marker: " + cause.message(), cause);
}

}  // namespace

Result<InstallMarker> ParseInstallMarker(std::string_view bytes) {
  auto j = json::parse(bytes);
  if (!j) return fail(invalidMarker(j.error()));
  if (!j->is_object()) return fail(invalidMarker(Error("json: cannot unmarshal " + std::string(j->type_name()) +
                                                       " into Go value of type selfupdate.InstallMarker")));
  InstallMarker m;
  if (auto v = j->find("version"); v != j->end() && !v->is_null()) {
    if (!v->is_string()) {
      return fail(invalidMarker(Error("json: cannot unmarshal " + std::string(v->type_name()) +
                                      " into Go struct field InstallMarker.version of type string")));
    }
    m.Version = v->get<std::string>();
  }
  if (auto t = j->find("completed_at"); t != j->end() && !t->is_null()) {
    if (!t->is_string() || t->get<std::string>() != json::kZeroTimeText) {
      auto tp = json::timeFromJson(*t);
      if (!tp) return fail(invalidMarker(tp.error()));
      m.CompletedAt = *tp;
    }
  }
  std::string_view v = text::trimSpace(m.Version);
  if (v.starts_with('v')) v.remove_prefix(1);
  m.Version = std::string(v);
  if (!m.CompletedAt) return failf("selfupdate: install marker has no completion time");
  return m;
}

Result<InstallMarker> ReadInstallMarker(const std::string& path) {
  if (path.empty()) return fail(ErrNoMarkerPath);
  auto data = files::readFile(path);
  if (!data) return fail(data.error());
  return ParseInstallMarker(*data);
}

bool NeedsRelaunch(const std::string& markerVersion, std::optional<TimePoint> completedAt,
                   const std::string& runningVersion, TimePoint startedAt) {
  if (!completedAt || *completedAt <= startedAt) return false;
  // Versions without a dotted core ("dev") cannot be ordered against a release.
  if (selfupdate::numericCore(markerVersion).find('.') == std::string::npos ||
      selfupdate::numericCore(runningVersion).find('.') == std::string::npos) {
    return false;
  }
  // Older as well as newer: whatever the installer put down is what should run.
  return selfupdate::CompareVersions(markerVersion, runningVersion) != 0;
}

updateRelaunch::Ops updateRelaunch::platformOps() {
  Ops ops;
  ops.readMarker = [] { return ReadInstallMarker(std::string(kMarkerPath)); };
  ops.arrange = []() -> Status { return fail(ErrRelaunchUnsupported); };
  ops.quit = [] {
    if (App* app = processApp()) app->go([app] { app->Quit(); });
  };
  return ops;
}

updateRelaunch& updateRelaunch::process() {
  static updateRelaunch watcher(systemClock().now(), buildinfo::Version, platformOps());
  return watcher;
}

updateRelaunch::updateRelaunch(TimePoint startedAt, std::string version, Ops ops, Clock& clock)
    : clock_(clock), startedAt_(startedAt), version_(std::move(version)), ops_(std::move(ops)) {}

void updateRelaunch::watch(const Context& ctx, Duration period) {
  Ticker ticker = clock_.newTicker(period);
  bool stop = false;
  Select sel;
  sel.done(ctx, [&] { stop = true; });
  sel.recv<TimePoint>(ticker.c(), [&](std::optional<TimePoint>) { stop = !observe().empty(); });
  while (!stop) {
    if (!sel.wait()) break;
  }
  ticker.stop();
}

std::string updateRelaunch::observe() {
  {
    MutexLock lock(mu_);
    if (!state_.empty()) return state_;
  }
  auto marker = ops_.readMarker();
  if (!marker) return "";
  if (!NeedsRelaunch(marker->Version, marker->CompletedAt, version_, startedAt_)) return "";
  {
    MutexLock lock(mu_);
    if (!state_.empty()) return state_;
    toVer_ = marker->Version;
    if (auto st = ops_.arrange(); !st) {
      state_ = kStateFailed;
      failure_ = st.error().message();
      return state_;
    }
    state_ = kStateArranged;
  }
  ops_.quit();
  return std::string(kStateArranged);
}

std::string updateRelaunch::failure() const {
  MutexLock lock(mu_);
  return failure_;
}

std::string updateRelaunch::toVersion() const {
  MutexLock lock(mu_);
  return toVer_;
}

}  // namespace torvane::desktop
