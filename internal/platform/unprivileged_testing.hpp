// For tests that must also hold for an ordinary user, where mode bits matter (root ignores
// them): the test binary runs itself again as uid/gid 65534 through setpriv, limited to the
// tests that check the unprivileged side. Those tests skip unless runningUnprivileged().
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/context.hpp"
#include "internal/base/fd.hpp"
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
// passed on. The caller must be root (check first and skip otherwise). A run that has not
// ended by the limit is killed, and its output so far is the result's.
inline RerunResult rerunUnprivileged(const std::string& filter, std::vector<std::string> env = {},
                                     Duration limit = std::chrono::seconds(60)) {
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
  auto [ctx, cancel] = withTimeout(Context::background(), limit);
  CancelGuard guard(cancel);
  process::Output cut;
  opts.cutOutput = &cut;
  auto out = process::run(ctx, setpriv,
                          {"--reuid=" + id, "--regid=" + id, "--clear-groups", *self, "--gtest_filter=" + filter,
                           "--gtest_color=no"},
                          opts);
  if (!out) {
    r.output = out.error().message() + "\n" + cut.out;
    return r;
  }
  r.ran = true;
  r.output = out->out;
  r.passed = out->success() && r.output.find("[  PASSED  ]") != std::string::npos &&
             r.output.find("[  SKIPPED ]") == std::string::npos && r.output.find("Running 0 tests") == std::string::npos;
  return r;
}

#ifndef _WIN32
// A home folder of the unprivileged user's own (mode 0700) at dir/home, with dir opened to
// every user's lookups so that the user reaches it. The caller must be root.
inline Result<std::string> makeUnprivilegedHome(const files::TempDir& dir) {
  const std::string home = dir.file("home");
  if (::chmod(dir.path().c_str(), 0755) != 0) return fail(systemError("chmod " + dir.path(), errno));
  if (auto st = files::mkdirAll(home, 0700); !st) return fail(st.error());
  if (::chown(home.c_str(), kUnprivilegedID, kUnprivilegedID) != 0) return fail(systemError("chown " + home, errno));
  return home;
}

// What in folder and below is not the user's alone: a line for each path of another owner or
// group, or open to group or others; none when everything is the user's alone.
inline std::vector<std::string> notTheUsersAlone(const std::string& folder, uint32_t uid, uint32_t gid) {
  std::vector<std::string> out;
  std::vector<std::string> paths = {folder};
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    paths.push_back(it->path().string());
  }
  if (ec) out.push_back(fmt::format("{}: {}", folder, ec.message()));
  for (const auto& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      out.push_back(fmt::format("{}: {}", path, systemError("lstat", errno).message()));
    } else if (st.st_uid != uid || st.st_gid != gid || (st.st_mode & 077) != 0) {
      out.push_back(fmt::format("{}: owner {}:{} mode {:o}", path, st.st_uid, st.st_gid, st.st_mode & 07777));
    }
  }
  return out;
}

// A program of the unprivileged user's that holds an flock on path (shared or exclusive, the
// file made when missing) until the returned child is dropped, which ends it and whatever it
// started. Returns once the lock is held. The caller must be root.
inline Result<process::Child> holdLockAsUnprivileged(const std::string& path, bool exclusive) {
  std::string setpriv = setprivPath();
  if (setpriv.empty()) return fail(Error("setpriv not found"));
  const std::string id = std::to_string(kUnprivilegedID);
  auto child = process::Child::spawn(
      setpriv,
      {"--reuid=" + id, "--regid=" + id, "--clear-groups", "flock", exclusive ? "-x" : "-s", path, "sleep", "600"},
      {});
  if (!child) return fail(child.error());
  // Held once a lock of this process's own on the same file is refused.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    Fd probe(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (probe.valid() && ::flock(probe.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return child;
    if (!child->running()) return fail(Error("flock " + path + " ended before it held the lock"));
    if (std::chrono::steady_clock::now() >= deadline) return fail(Error("flock " + path + " holds no lock after 20s"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
#endif

}  // namespace torvane::platform::testing
