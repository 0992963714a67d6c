// For tests that must also hold for an ordinary user, where mode bits matter (root ignores
// them): the test binary runs itself again as uid/gid 65534 through setpriv, limited to the
// tests that check the unprivileged side. Those tests skip unless runningUnprivileged().
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/platform/exectrust.hpp"

namespace torvane::platform::testing {

inline constexpr uint32_t kUnprivilegedID = 65534;
inline constexpr const char* kUnprivilegedEnv = "TORVANE_TEST_UNPRIVILEGED";

inline bool runningUnprivileged() {
  const char* v = std::getenv(kUnprivilegedEnv);
  return v != nullptr && std::string(v) == "1";
}

inline std::string setprivPath() {
  for (const char* p : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (files::exists(p)) return p;
  }
  return "";
}

struct RerunResult {
  bool ran = false;       // false: could not start (see output)
  bool passed = false;    // exit 0 and at least one test passed, none skipped
  std::string output;
};

// Runs the tests matching filter as the unprivileged user; env entries ("NAME=value") are
// passed on. The caller must be root (check first and skip otherwise).
inline RerunResult rerunUnprivileged(const std::string& filter, std::vector<std::string> env = {}) {
  RerunResult r;
  auto self = executablePath();
  if (!self) {
    r.output = self.error().message();
    return r;
  }
  std::string setpriv = setprivPath();
  if (setpriv.empty()) {
    r.output = "setpriv not found";
    return r;
  }
  process::Options opts;
  opts.env = std::move(env);
  opts.env.push_back(std::string(kUnprivilegedEnv) + "=1");
  opts.env.push_back("HOME=/nonexistent");
  opts.env.push_back("TMPDIR=/tmp");
  opts.dir = "/";
  std::string id = std::to_string(kUnprivilegedID);
  auto out = process::run(Context::background(), setpriv,
                          {"--reuid=" + id, "--regid=" + id, "--clear-groups", *self, "--gtest_filter=" + filter,
                           "--gtest_color=no"},
                          opts);
  if (!out) {
    r.output = out.error().message();
    return r;
  }
  r.ran = true;
  r.output = out->out;
  r.passed = out->success() && r.output.find("[  PASSED  ]") != std::string::npos &&
             r.output.find("[  SKIPPED ]") == std::string::npos && r.output.find("Running 0 tests") == std::string::npos;
  return r;
}

}  // namespace torvane::platform::testing
