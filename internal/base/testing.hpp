// Helpers for tests of every component: environment variables and the program-data root
// set for one scope and restored afterwards, and a bounded wait for another thread's work.
#pragma once

#include <vector>

#include <filesystem>

#include <algorithm>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/base/files.hpp"
#include "internal/base/text.hpp"

namespace torvane::testing {

// Sets (or, with nullopt, unsets) one environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    set(value);
  }
  ~ScopedEnv() { set(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable, from the C runtime's copy and the process's.
    ::_putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
#endif
  }
  std::string name_;
  std::optional<std::string> saved_;
};

// A fresh temporary folder as PROGRAMDATA, so a test's configuration, state, logs and locks
// meet nobody else's.
class TempProgramData {
 public:
  explicit TempProgramData(std::string_view prefix = "programdata") : dir_(prefix), env_("PROGRAMDATA", dir_.path()) {}
  const files::TempDir& dir() const { return dir_; }
  const std::string& path() const { return dir_.path(); }

 private:
  files::TempDir dir_;
  ScopedEnv env_;
};

// The names in a folder, sorted ("." and ".." left out); none when it cannot be read.
inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Polls, in real time, a condition that another thread makes true. A condition that never
// comes true fails after `limit` with a message instead of hanging the test; the limit is
// generous because sanitizer builds on a loaded machine are many times slower.
//   ASSERT_TRUE(eventually([&] { return server.requestCount(path) == 2; })) << "no second poll";
template <class Pred>
::testing::AssertionResult eventually(Pred&& pred, Duration limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure() << "condition still false after " << text::formatDuration(limit);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace torvane::testing
