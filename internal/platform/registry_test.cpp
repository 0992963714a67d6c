#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "internal/base/files.hpp"
#include "internal/platform/registry.hpp"
#include "internal/platform/registry_fake.hpp"

namespace torvane::platform {
namespace {

constexpr std::string_view kKey = "HKLM\\SOFTWARE\\Torvane\\TamperProtection";

// The same behaviour is expected of the file store and of the fake.
class RegistryContract : public ::testing::TestWithParam<std::string> {
 protected:
  files::TempDir dir;
  std::shared_ptr<Registry> reg =
      GetParam() == "file" ? openFileRegistry(dir.file("registry")) : std::make_shared<FakeRegistry>();
};

TEST_P(RegistryContract, ValuesRoundTrip) {
  auto missing = reg->readKey(kKey);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(errors::is(reg->setString(kKey, "TamperProtection", "enforce_on"), ErrRegistryNotFound));

  ASSERT_TRUE(reg->createKey(kKey));
  ASSERT_TRUE(reg->createKey(kKey)) << "creating an existing key opens it";
  ASSERT_TRUE(reg->setString(kKey, "TamperProtection", "enforce_on"));
  ASSERT_TRUE(reg->setDWORD(kKey, "TamperEverActive", 1));
  auto again = reg->setString(kKey, "tamperprotection", "enforce_off");
  ASSERT_TRUE(again) << "names compare without case: " << again.error().message();

  auto kv = reg->readKey("hklm\\software\\TORVANE\\tamperprotection");
  ASSERT_TRUE(kv && kv->has_value());
  ASSERT_EQ((*kv)->values.size(), 2u);
  ASSERT_NE((*kv)->find("TAMPERPROTECTION"), nullptr);
  EXPECT_EQ((*kv)->find("TAMPERPROTECTION")->name, "TamperProtection") << "the first spelling is kept";
  EXPECT_EQ(*reg->getString(kKey, "TamperProtection"), "enforce_off");
  EXPECT_EQ(*reg->getDWORD(kKey, "TamperEverActive"), 1u);
  EXPECT_TRUE(errors::is(reg->getDWORD(kKey, "TamperProtection"), ErrRegistryWrongType));
  EXPECT_TRUE(errors::is(reg->getString(kKey, "Nope"), ErrRegistryNotFound));

  ASSERT_TRUE(reg->deleteValue(kKey, "TAMPERPROTECTION"));
  EXPECT_TRUE(errors::is(reg->deleteValue(kKey, "TamperProtection"), ErrRegistryNotFound));
  ASSERT_TRUE(reg->deleteKey(kKey));
  EXPECT_FALSE(reg->readKey(kKey)->has_value());
  EXPECT_TRUE(errors::is(reg->deleteKey(kKey), ErrRegistryNotFound));
}

TEST_P(RegistryContract, SubkeysAndListValues) {
  constexpr std::string_view kStore = "HKLM\\SOFTWARE\\Policies\\DnsPolicyConfig";
  auto none = reg->listSubkeys(kStore);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value()) << "a missing key has no list";

  const std::string rule = std::string(kStore) + "\\{AB-Rule}";
  ASSERT_TRUE(reg->createKey(rule));
  ASSERT_TRUE(reg->createKey(std::string(kStore) + "\\Torvane Rule"));
  ASSERT_TRUE(reg->createKey(std::string(kStore) + "\\Torvane Rule\\Deeper"));
  auto names = reg->listSubkeys(kStore);
  ASSERT_TRUE(names && names->has_value());
  // Each store lists in an order of its own (Windows: alphabetical).
  std::vector<std::string> sorted = **names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"Torvane Rule", "{AB-Rule}"})) << "own spelling, one level";
  auto leaf = reg->listSubkeys(rule);
  ASSERT_TRUE(leaf && leaf->has_value());
  EXPECT_TRUE((*leaf)->empty());

  ASSERT_TRUE(reg->setValue(rule, RegistryValue::ofMultiString("Name", {".", "corp.example"})));
  EXPECT_EQ(*reg->readKey(rule)->value().getMultiString("name"), (std::vector<std::string>{".", "corp.example"}));
  EXPECT_TRUE(errors::is(reg->getString(rule, "Name"), ErrRegistryWrongType));
  ASSERT_TRUE(reg->setValue(rule, RegistryValue::ofMultiString("Name", {})));
  EXPECT_TRUE(reg->readKey(rule)->value().getMultiString("Name")->empty());
}

TEST_P(RegistryContract, CurrentUserIsTheProcessUsersHive) {
  ASSERT_TRUE(reg->createKey("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"));
  ASSERT_TRUE(reg->setString("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Torvane", "\"x\""));
  std::string viaUsers = "HKU\\" + currentUserHiveName() + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  EXPECT_EQ(*reg->getString(viaUsers, "Torvane"), "\"x\"");
}

INSTANTIATE_TEST_SUITE_P(Stores, RegistryContract, ::testing::Values("file", "fake"));

TEST(RegistryPath, RefusesBadPaths) {
  for (std::string_view bad : {"", "SOFTWARE\\Torvane", "HKXX\\a", "HKLM\\a\\\\b", "HKLM\\a\\"}) {
    EXPECT_FALSE(parseRegistryPath(bad)) << bad;
  }
  auto p = parseRegistryPath("HKEY_LOCAL_MACHINE\\Software\\A.b/..\\..");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->components, (std::vector<std::string>{"hklm", "software", "a%2Eb%2F%2E%2E", "%2E%2E"}));
}

TEST(FileRegistry, KeyWithSubkeysIsNotDeleted) {
  files::TempDir dir;
  auto reg = openFileRegistry(dir.file("registry"));
  ASSERT_TRUE(reg->createKey("HKLM\\SOFTWARE\\Torvane\\Child"));
  EXPECT_TRUE(reg->readKey("HKLM\\SOFTWARE\\Torvane")->has_value()) << "parents become keys";
  auto st = reg->deleteKey("HKLM\\SOFTWARE\\Torvane");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("subkeys"), std::string::npos);
  EXPECT_TRUE(reg->readKey("HKLM\\SOFTWARE\\Torvane\\Child")->has_value());
}

// Read-modify-write cycles from several writers (in-process here, separate processes in use)
// must not lose each other's values.
TEST(FileRegistry, ConcurrentWritersLoseNothing) {
  files::TempDir dir;
  ASSERT_TRUE(openFileRegistry(dir.file("registry"))->createKey(kKey));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto reg = openFileRegistry(dir.file("registry"));
      for (int i = 0; i < 10; ++i) (void)reg->setDWORD(kKey, fmt::format("v{}_{}", t, i), static_cast<uint32_t>(i));
    });
  }
  for (auto& th : threads) th.join();
  auto kv = openFileRegistry(dir.file("registry"))->readKey(kKey);
  ASSERT_TRUE(kv && kv->has_value());
  EXPECT_EQ((*kv)->values.size(), 40u);
}

}  // namespace
}  // namespace torvane::platform
