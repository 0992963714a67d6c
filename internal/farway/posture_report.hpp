// The posture report that every Farway credentials request carries, built from a posture
// snapshot. The snapshot comes through PostureCollector, so this component needs nothing
// of the posture manager itself: the daemon hands in whatever collects one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/record_codec.hpp"

namespace torvane::farway {

// One posture check, in the snapshot and in the report alike (the report adds nothing).
struct Check {
  std::string Type;
  bool Passed = false;
  std::string Value;
  std::string Details;
  std::string Error;
  std::optional<TimePoint> CheckedAt;
  std::string Remediation;
  std::string RemediationURL;
  std::string Severity;
  bool operator==(const Check&) const = default;
};

// A posture snapshot, as far as the report uses it.
struct PostureSnapshot {
  std::vector<Check> Checks;
  int64_t TrustScore = 0;
  std::optional<TimePoint> CollectedAt;  // none for an empty snapshot
  std::string Platform;
  std::string Arch;
  std::string AgentVersion;
};

// Where the coordinator gets a fresh snapshot for each request.
class PostureCollector {
 public:
  virtual ~PostureCollector() = default;
  virtual PostureSnapshot Collect(const Context& ctx) = 0;
};

// A collector over a function; no function gives the empty snapshot.
class FuncCollector final : public PostureCollector {
 public:
  explicit FuncCollector(std::function<PostureSnapshot(const Context&)> fn) : fn_(std::move(fn)) {}
  PostureSnapshot Collect(const Context& ctx) override { return fn_ ? fn_(ctx) : PostureSnapshot{}; }

 private:
  std::function<PostureSnapshot(const Context&)> fn_;
};

struct Report {
  std::string OS;
  std::string OSVersion;
  std::string AgentVersion;
  bool DiskEncrypted = false;
  bool ScreenLockSet = false;
  std::optional<TimePoint> EvaluatedAt;
  std::string DeviceFingerprint;
  int64_t TrustScore = 0;
  std::vector<Check> Checks;
  std::string Platform;
  std::string Arch;
  bool operator==(const Report&) const = default;
};

TORVANE_RECORD_DECLARE(Check)
TORVANE_RECORD_DECLARE(Report)

// "windows" for an empty platform, "macos" for darwin, else the platform lower-cased.
std::string normalizeOS(const std::string& platform);
Report FromSnapshot(const std::string& deviceFingerprint, const PostureSnapshot& snap);

}  // namespace torvane::farway
