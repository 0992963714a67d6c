// The demo as a user runs it: `lab up` builds its namespaces inside a mount namespace of its
// own, and the commands it prints for a second terminal are run from this process, which
// stands for that terminal (outside the lab's mount namespace). Root only; skips elsewhere.
#include <gtest/gtest.h>

#include <csignal>

#include <fmt/format.h>

#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "tests/lab/lab.hpp"

namespace torvane {
namespace {

using namespace std::chrono_literals;

// Connect, sign-in, the failover and its recovery, the web gateway: the whole tour.
constexpr auto kTourLimit = 240s;
constexpr auto kCommandLimit = 30s;
constexpr auto kEndLimit = 30s;

// The command the demo prints after "  <label>:", split into words.
std::vector<std::string> printedCommand(const std::string& out, const std::string& label) {
  for (const auto& line : text::split(out, "\n")) {
    const std::string_view l = text::trimSpace(line);
    if (l.starts_with(label + ":")) return text::fields(l.substr(label.size() + 1));
  }
  return {};
}

// The verdict of the posture summary that follows "device posture" in a demo's transcript:
// the text after the bar and the score ("✓ compliant per control plane").
std::string postureVerdict(const std::string& transcript) {
  bool inPosture = false;
  for (const auto& line : text::split(transcript, "\n")) {
    const std::string_view l = text::trimSpace(line);
    if (l.find("lab: device posture") != std::string_view::npos) {
      inPosture = true;
    } else if (inPosture && l.starts_with("POSTURE")) {
      for (std::string_view mark : {"✓", "⚠", "✗"}) {
        if (auto at = l.find(mark); at != std::string_view::npos) return std::string(l.substr(at));
      }
      return std::string(l);
    }
  }
  return {};
}

TEST(Demo, TheCommandsForASecondTerminalWorkThere) {
  TORVANE_NETNS_REQUIRE();
  files::TempDir dir("demo");
  const std::string out = dir.file("lab-up.out");
  process::Child::SpawnOptions so;
  so.logFile = out;
  auto up = process::Child::spawn(LAB_PATH,
                                  {"up", "--wardend", WARDEND_PATH, "--devcp", DEVCP_PATH, "--kelvoctl", KELVOCTL_PATH,
                                   "--sign-in", "token", "--log-dir", dir.file("logs")},
                                  so);
  ASSERT_TRUE(up) << up.error().message();
  auto printed = [&] { return files::readFile(out, 1 << 20).value_or(""); };
  auto toured = lab::Lab::waitFor(
      [&] { return printed().find("Ctrl-C removes the lab") != std::string::npos || !up->running(); }, kTourLimit,
      "the demo's tour", 500ms);
  ASSERT_TRUE(toured) << toured.error().message() << "\n" << printed();
  ASSERT_TRUE(up->running()) << printed();

  struct Case {
    std::string label;
    std::string answer;  // in the command's output
  };
  const std::vector<Case> cases = {
      {"tunnel", "latest handshake"},
      {"traffic", fmt::format("from {}", lab::Lab::kBehindAddr)},
      {"names", lab::Lab::kPrivateNameAddr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto argv = printedCommand(printed(), c.label);
    ASSERT_GE(argv.size(), 2u) << printed();
    auto [ctx, cancel] = withTimeout(Context::background(), kCommandLimit);
    CancelGuard guard(cancel);
    auto r = process::run(ctx, argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
    ASSERT_TRUE(r) << text::join(argv, " ") << ": " << r.error().message();
    EXPECT_EQ(r->exitCode, 0) << text::join(argv, " ") << ":\n" << r->out;
    EXPECT_NE(r->out.find(c.answer), std::string::npos) << text::join(argv, " ") << ":\n" << r->out;
  }

  // The README shows a transcript of this tour; its posture verdict is the one the demo prints.
  auto readme = files::readFile(README_PATH, 1 << 20);
  ASSERT_TRUE(readme) << readme.error().message();
  const std::string shown = postureVerdict(*readme);
  EXPECT_FALSE(shown.empty()) << "the README's transcript has no posture summary";
  EXPECT_EQ(postureVerdict(printed()), shown) << printed();

  ASSERT_TRUE(up->signal(SIGINT));
  auto code = up->wait(kEndLimit);
  ASSERT_TRUE(code) << "the demo did not end within " << kEndLimit.count() << " s of Ctrl-C\n" << printed();
  EXPECT_EQ(*code, 0) << printed();
}

}  // namespace
}  // namespace torvane
