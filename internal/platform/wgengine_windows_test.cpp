// The engine start's failure paths, with stand-in programs in place of wireguard-go.exe.
#include "internal/platform/wgengine.hpp"

#include <windows.h>

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/base/testing.hpp"
#include "internal/base/win32_windows.hpp"
#include "internal/platform/uapi.hpp"

namespace torvane::platform {
namespace {

using namespace std::chrono_literals;

std::string testIface() { return fmt::format("wgt{}", ::GetCurrentProcessId() % 100000); }

WgEngineOptions quick(std::string program) {
  WgEngineOptions o;
  o.program = std::move(program);
  o.startTimeout = 1s;
  o.stopGrace = 1s;
  return o;
}

TEST(WgEngineStart, AMissingProgramIsAnErrorAtOnce) {
  files::TempDir dir{"wg-missing"};
  auto r = startWgEngine(testIface(), quick(dir.file("wireguard-go.exe")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("start wireguard-go: ")) << r.error().message();
  EXPECT_TRUE(errors::is(r.error(), process::ErrNotFound)) << r.error().message();

  torvane::testing::ScopedEnv path("PATH", dir.path());
  auto none = startWgEngine(testIface(), quick(""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "wireguard-go.exe not found in PATH");
}

TEST(WgEngineStart, AnEngineThatEndsBeforeItsPipeAnswersIsAnError) {
  files::TempDir dir{"wg-ends"};
  const std::string program = dir.file("engine.cmd");
  ASSERT_TRUE(files::writeAtomic(program, "@exit /b 3\r\n"));
  auto r = startWgEngine(testIface(), quick(program));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("wireguard-go for {} exited with status 3 before it was ready", testIface()));
}

// The engine runs but never serves its pipe: the start gives up at its limit and stops it.
TEST(WgEngineStart, APipeThatNeverAppearsEndsTheStartAtItsLimit) {
  files::TempDir dir{"wg-silent"};
  const std::string program = dir.file("engine.cmd");
  const std::string marker = dir.file("ran");
  // Waits on loopback only, long past the start's limit.
  ASSERT_TRUE(files::writeAtomic(program, fmt::format("@echo x> \"{}\"\r\n@ping -n 60 127.0.0.1 >nul\r\n", marker)));
  auto r = startWgEngine(testIface(), quick(program));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("wireguard-go for {} did not answer on {} within 1s", testIface(),
                                             uapi::socketPath(testIface())));
  EXPECT_TRUE(files::readFile(marker)) << "the stand-in engine never ran";
}

TEST(WgEngineStart, TheRealEngineServesItsPipe) {
  if (win32::runningUnderWine()) {
    GTEST_SKIP() << "needs real Windows: wireguard-go.exe needs the Wintun driver, which Wine lacks";
  }
  if (!process::lookPath("wireguard-go.exe")) GTEST_SKIP() << "needs real Windows with wireguard-go.exe in PATH";
  auto e = startWgEngine(testIface(), {});
  ASSERT_TRUE(e) << e.error().message();
  auto body = (*e)->ipcGet();
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_TRUE((*e)->ipcSet("listen_port=0\n"));
  EXPECT_FALSE((*e)->exited());
  EXPECT_TRUE((*e)->close());
  EXPECT_FALSE(uapi::probe(uapi::socketPath(testIface())));
}

}  // namespace
}  // namespace torvane::platform
