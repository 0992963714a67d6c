#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/base/files.hpp"
#include "internal/platform/dataprotect.hpp"

namespace torvane::platform {
namespace {

constexpr std::string_view kSecret = R"({"access_token":"tok-123","wg_private_key":"key"})";
#ifdef _WIN32
constexpr bool kUncheckedHeaderMayOpen = true;
#else
constexpr bool kUncheckedHeaderMayOpen = false;
#endif

TEST(DataProtect, RoundTrip) {
  files::TempDir dir;
  auto p = newMachineDataProtector(dir.path());
  auto blob = p->protect(kSecret);
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(blob->find("tok-123"), std::string::npos) << "plaintext visible in the blob";

  auto plain = newMachineDataProtector(dir.path())->unprotect(*blob);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, kSecret);
  // A fresh nonce every time.
  EXPECT_NE(*p->protect(kSecret), *blob);
}

TEST(DataProtect, RefusesEmptyInput) {
  files::TempDir dir;
  auto blob = newMachineDataProtector(dir.path())->protect("");
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().message(), "empty data blob");
}

TEST(DataProtect, EveryFlippedByteFailsToOpen) {
  files::TempDir dir;
  auto p = newMachineDataProtector(dir.path());
  auto blob = p->protect(kSecret);
  ASSERT_TRUE(blob);
  for (size_t i = 0; i < blob->size(); ++i) {
    std::string bad = *blob;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    auto plain = p->unprotect(bad);
    if (plain) {
      // DPAPI leaves parts of its header (which provider, which description) unchecked; a
      // flip there may open, but only ever to the very plaintext sealed.
      EXPECT_TRUE(kUncheckedHeaderMayOpen && *plain == kSecret) << "byte " << i << " flipped still opens";
    }
  }
  // Inside the sealed body, past any header naming the key.
  std::string flippedBody = *blob;
  flippedBody[blob->size() / 2] = static_cast<char>(flippedBody[blob->size() / 2] ^ 0x80);
  EXPECT_TRUE(errors::is(p->unprotect(flippedBody), ErrProtectedDataDamaged));
}

TEST(DataProtect, ConcurrentFirstUseAgreesOnOneKey) {
  files::TempDir dir;
  std::string keyDir = dir.file("fresh");
  std::vector<std::string> blobs(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < blobs.size(); ++i) {
    threads.emplace_back([&, i] {
      auto b = newMachineDataProtector(keyDir)->protect("same machine");
      if (b) blobs[i] = *b;
    });
  }
  for (auto& t : threads) t.join();
  auto p = newMachineDataProtector(keyDir);
  for (const auto& b : blobs) {
    auto plain = p->unprotect(b);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, "same machine");
  }
}

}  // namespace
}  // namespace torvane::platform
