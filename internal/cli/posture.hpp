// The posture report of `kelvoctl posture` and the verify commands printed beside each check.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/ipc/types.hpp"

namespace torvane::cli {

struct postureCheckReport {
  ipc::PostureCheckResult check;
  std::string State;
  std::vector<std::string> Verify;
};

struct postureReport {
  int64_t Score = 0;
  bool Compliant = false;
  std::optional<bool> PolicyEnabled;
  bool AccessDenied = false;
  bool Unknown = false;
  std::string Platform;
  std::vector<postureCheckReport> Checks;
};

json::Json toJson(const postureReport& r);
postureReport buildPostureReport(const ipc::StatusResult& st, const std::string& platform);
// The commands for a platform and check type; nullopt when the table has none.
std::optional<std::vector<std::string>> VerifyCommands(const std::string& platform, const std::string& checkType);

struct CheckLook {
  std::string mark;
  std::string word;
};
CheckLook checkState(const ipc::PostureCheckResult& c);
std::string postureCounts(const std::vector<ipc::PostureCheckResult>& checks);

}  // namespace torvane::cli
