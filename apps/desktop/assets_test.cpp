#include "apps/desktop/assets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/desktop/startup_error.hpp"
#include "internal/singleton/singleton.hpp"

namespace torvane::desktop {
namespace {

using ::testing::HasSubstr;

TEST(Assets, MimeTypes) {
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"index.html", "text/html"},
      {"assets/world-110m.json", "application/json"},
      {"assets/torvane_logo.svg", "image/svg+xml"},
      {"style.CSS", "text/css"},
      {"app.js", "text/javascript"},
      {"icon.png", "image/png"},
      {"font.woff2", "font/woff2"},
      {"LICENSE", "application/octet-stream"},
      {"dir.v2/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mimeTypeFor(c.path), c.want) << c.path;
}

TEST(Assets, ServedFromTheProgramOnly) {
  auto index = findAsset("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime, "text/html");
  EXPECT_THAT(std::string(index->bytes), HasSubstr("<title>Torvane Network</title>"));
  auto root = findAsset("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->bytes.data(), index->bytes.data());
  for (const char* path : {"/../apps/desktop/frontend/index.html", "/missing.html", "/frontend/index.html", "//etc/passwd"}) {
    EXPECT_FALSE(findAsset(path)) << path;
  }
}

TEST(StartupAlert, Texts) {
  const auto running = startupAlert(singleton::ErrAlreadyRunning);
  EXPECT_EQ(running.title, "Torvane is already running");
  EXPECT_EQ(running.text,
            "Another copy of Torvane is already open. Look for the Torvane icon in the system tray, near the clock.");
  EXPECT_EQ(startupFailureLine(running, singleton::ErrAlreadyRunning),
            "Torvane is already running: another instance is already running");
  EXPECT_TRUE(alertShowable(running));

  const Error other("singleton: CreateMutex failed: permission denied");
  const auto failed = startupAlert(other);
  EXPECT_EQ(failed.title, "Torvane failed to start");
  EXPECT_EQ(failed.text, "Torvane could not start:\n\nsingleton: CreateMutex failed: permission denied");
  EXPECT_EQ(startupFailureLine(failed, other), "Torvane failed to start: singleton: CreateMutex failed: permission denied");

  const auto nul = startupAlert(Error(std::string("singleton: invalid name: a\0b", 29)));
  EXPECT_FALSE(alertShowable(nul));
}

}  // namespace
}  // namespace torvane::desktop
