#include "apps/desktop/tray/systray.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace torvane::tray::systray {
namespace {

using namespace std::chrono_literals;

// Runs what was queued for the toolkit thread, as the program's exit path does, until `done`
// or the limit.
bool serveToolkitUntil(const std::atomic<bool>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(5ms);
  }
  return done;
}

// A program whose shell cannot open the display stops the item before the item's thread has
// started; Run must still end, and its exit hook run once. (No display is open here, so the
// item is never registered.)
TEST(Systray, QuitBeforeRunStillEndsRunAndRunsTheExitHookOnce) {
  systray::Quit();
  // Quit's work runs now, before Run is called.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);

  std::atomic<int> exits{0};
  std::atomic<bool> ended{false};
  std::thread run([&] {
    systray::Run([] { ADD_FAILURE() << "the item became ready after Quit"; }, [&] { ++exits; });
    ended = true;
  });
  const bool endedInTime = serveToolkitUntil(ended, 10s);
  if (!endedInTime) systray::Quit();  // frees the thread so the test can report instead of hanging
  serveToolkitUntil(ended, 10s);
  if (ended) {
    run.join();
  } else {
    run.detach();
  }
  ASSERT_TRUE(endedInTime) << "Run kept waiting for a Quit that had already run";
  EXPECT_EQ(exits.load(), 1);
}

}  // namespace
}  // namespace torvane::tray::systray
