// The local channel's test fixture, shared by the portable tests and each system's own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/platform/localsocket.hpp"

namespace torvane::platform::testing {

inline TimePoint in(Duration d) { return std::chrono::system_clock::now() + d; }

class LocalSocketTest : public ::testing::Test {
 protected:
  files::TempDir dir{"localsock"};
  std::string path = dir.path() + "/run/agent.sock";

  // A listener with one connection: the client's end and the server's.
  std::tuple<std::unique_ptr<LocalListener>, std::optional<LocalConn>, std::optional<LocalConn>> connectedPair() {
    using namespace std::chrono_literals;
    auto l = LocalListener::listen(path);
    if (!l) return {};
    auto c = dialLocal(path, in(5s));
    if (!c) return {std::move(*l), std::nullopt, std::nullopt};
    auto s = (*l)->accept();
    if (!s) return {std::move(*l), std::move(*c), std::nullopt};
    return {std::move(*l), std::move(*c), std::move(*s)};
  }
};

}  // namespace torvane::platform::testing
