#include "apps/desktop/tray/systray.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace torvane::tray::systray {
namespace {

using namespace std::chrono_literals;

// Runs what is queued for the toolkit thread, in a bounded batch: a source that keeps itself
// pending cannot hold the test.
void runQueued() {
  for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
}

// Runs what was queued for the toolkit thread, as the program's exit path does, until `done`
// or the limit, whichever comes first.
bool serveToolkitUntil(const std::atomic<bool>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) {
    runQueued();
    std::this_thread::sleep_for(5ms);
  }
  return done;
}

// A program whose shell cannot open the display stops the item before the item's thread has
// started; Run must still end, and its exit hook run once. (No display is open here, so the
// item is never registered.)
TEST(Systray, QuitBeforeRunStillEndsRunAndRunsTheExitHookOnce) {
  systray::Quit();
  runQueued();  // Quit's work runs now, before Run is called

  // Shared with the thread, which outlives the test if Run never ends.
  struct Outcome {
    std::atomic<int> exits{0};
    std::atomic<bool> ended{false};
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread run([outcome] {
    systray::Run([] { ADD_FAILURE() << "the item became ready after Quit"; }, [outcome] { ++outcome->exits; });
    outcome->ended = true;
  });
  const bool endedInTime = serveToolkitUntil(outcome->ended, 10s);
  if (!endedInTime) systray::Quit();  // frees the thread so the test can report instead of hanging
  serveToolkitUntil(outcome->ended, 10s);
  if (outcome->ended) {
    run.join();
  } else {
    run.detach();
  }
  ASSERT_TRUE(endedInTime) << "Run kept waiting for a Quit that had already run";
  EXPECT_EQ(outcome->exits.load(), 1);
}

}  // namespace
}  // namespace torvane::tray::systray
