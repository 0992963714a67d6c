// Version comparison for the device policy's minimum agent version and the desktop
// program, and the update state the daemon reports. This agent never updates itself; the
// control plane demands upgrades instead, so the state stays empty here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/sync_value.hpp"

namespace torvane::selfupdate {

// -1 when a is older than b, 0 when equal, 1 when a is newer. Semantic-version rules with
// lenient parsing: an optional leading "v", build metadata ignored, missing or non-numeric
// core parts count as 0, and a repository-description suffix ("-5-gabc1234", "-dirty")
// counts as the release it follows.
int CompareVersions(std::string_view a, std::string_view b);

// The version trimmed, without one leading "v", cut at the first "-" or "+".
std::string numericCore(std::string_view version);

// A `git describe` suffix: commits since the tag, "g" and the lower-case revision.
inline constexpr std::string_view describeSuffix = "^-[0-9]+-g[0-9a-f]+(-dirty)?$";
// Whether s matches describeSuffix whole. Matched by hand: std::regex recurses per
// character and overflows the stack on the long texts a peer could send.
bool isDescribeSuffix(std::string_view s);

struct parsedVersion {
  std::vector<std::string> core;
  std::vector<std::string> prerelease;
};
parsedVersion parseVersion(std::string_view v);

// What the daemon knows of an available update, copied into the status record.
struct UpdateInfo {
  std::string version;   // of an available update; empty when none is known
  std::string state;     // e.g. "checking", "downloading", "installing", "canceled"
  std::string error;
  int progress = 0;      // percent; -1 while unknown
  std::optional<std::chrono::system_clock::time_point> checkedAt;

  bool operator==(const UpdateInfo&) const = default;
};

// The daemon's update state, under a lock of its own.
using updateState = SyncValue<UpdateInfo>;

}  // namespace torvane::selfupdate
