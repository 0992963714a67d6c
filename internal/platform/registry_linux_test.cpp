#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/registry.hpp"
#include "internal/platform/unprivileged_testing.hpp"

namespace torvane::platform {
namespace {

constexpr std::string_view kKey = "HKLM\\SOFTWARE\\Torvane\\TamperProtection";

TEST(FileRegistry, StoreIsOwnerOnlyAndStaysInsideItsFolder) {
  files::TempDir dir;
  auto reg = openFileRegistry(dir.file("registry"));
  std::string odd = "HKLM\\..\\..\\escape\\a/b";
  ASSERT_TRUE(reg->createKey(odd));
  ASSERT_TRUE(reg->setString(odd, "v", "x"));
  EXPECT_EQ(*reg->getString(odd, "V"), "x");
  EXPECT_FALSE(files::exists(dir.file("escape")));
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.file("registry"))) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path() << " is open to group or others";
  }
}

TEST(FileRegistry, DamagedStoreIsAnError) {
  files::TempDir dir;
  auto reg = openFileRegistry(dir.file("registry"));
  ASSERT_TRUE(reg->createKey(kKey));
  std::string values = dir.file("registry/hklm/software/torvane/tamperprotection/.values");
  ASSERT_TRUE(files::exists(values));
  ASSERT_TRUE(files::writeAtomic(values, "{\"values\": [{\"name\": 1}]"));
  auto kv = reg->readKey(kKey);
  ASSERT_FALSE(kv);
  EXPECT_NE(kv.error().message().find("damaged"), std::string::npos) << kv.error().message();
}

TEST(FileRegistryPermissions, MachineStoreIsClosedToOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  // With the store's parent closed too, the store cannot even be looked up: that must not
  // read as a store without keys.
  for (mode_t parentMode : {0755, 0700}) {
    SCOPED_TRACE(fmt::format("parent mode {:o}", parentMode));
    files::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), parentMode), 0);
    auto reg = openFileRegistry(dir.file("registry"));
    ASSERT_TRUE(reg->createKey(kKey));
    ASSERT_TRUE(reg->setString(kKey, "UninstallTokenHash", "abc"));
    auto r = testing::rerunUnprivileged("FileRegistryUnprivileged.*", {"TORVANE_TEST_REGISTRY=" + dir.file("registry")});
    ASSERT_TRUE(r.ran) << r.output;
    EXPECT_TRUE(r.passed) << r.output;
    EXPECT_EQ(*reg->getString(kKey, "UninstallTokenHash"), "abc");
  }
}

TEST(FileRegistryUnprivileged, CannotReadOrChangeRootsStore) {
  if (!testing::runningUnprivileged()) GTEST_SKIP() << "runs as the unprivileged user only";
  auto reg = openFileRegistry(std::getenv("TORVANE_TEST_REGISTRY"));
  auto kv = reg->readKey(kKey);
  ASSERT_FALSE(kv);
  EXPECT_TRUE(errors::is(kv.error(), ErrPermission)) << kv.error().message();
  auto st = reg->setString(kKey, "UninstallTokenHash", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::is(st.error(), ErrPermission)) << st.error().message();
}

constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::string hiveKey(const UserAccount& user, std::string_view sub = kRunKey) {
  return fmt::format("HKU\\{}\\{}", user.idText(), sub);
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

TEST(UserRegistry, HoldsTheUsersOwnHiveAlone) {
  files::TempDir dir;
  UserAccount self{::geteuid(), ::getegid(), "me", dir.file("home")};
  ASSERT_TRUE(files::mkdirAll(self.home, 0755));
  auto reg = userRegistry(self);
  ASSERT_TRUE(reg->createKey(hiveKey(self)));
  ASSERT_TRUE(reg->setString(hiveKey(self), "Torvane", "\"/usr/bin/Torvane\""));
  EXPECT_EQ(*reg->getString(hiveKey(self), "torvane"), "\"/usr/bin/Torvane\"");
  // The process's own hive by its short name, as the desktop program may write it.
  EXPECT_EQ(*reg->getString(fmt::format("HKCU\\{}", kRunKey), "Torvane"), "\"/usr/bin/Torvane\"");
  UserAccount other{self.uid + 1, self.gid, "other", self.home};
  for (const std::string& key : {std::string("HKLM\\SOFTWARE\\Torvane"), hiveKey(other), std::string("HKU")}) {
    auto st = reg->createKey(key);
    ASSERT_FALSE(st) << key;
    EXPECT_NE(st.error().message().find("not in the hive of user me"), std::string::npos) << st.error().message();
  }
  for (std::string folder : {"/.config", "/.config/Torvane", "/.config/Torvane/registry"}) {
    EXPECT_EQ(statOf(self.home + folder).st_mode & 07777, 0700u) << folder;
  }
  UserAccount homeless{self.uid, self.gid, "me", ""};
  EXPECT_EQ(userRegistry(homeless)->createKey(hiveKey(self)).error().message(), "user me: no home folder");
}

// The service (root) keeps a user's values in the user's own store with the user's rights
// alone: what it creates belongs to the user, and a link the user planted cannot carry its
// writes to a place of root's.
class UserRegistryOfAnotherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    auto home = testing::makeUnprivilegedHome(dir);
    ASSERT_TRUE(home) << home.error().message();
    user.home = *home;
    ASSERT_TRUE(files::mkdirAll(rootsOwn, 0755));
  }
  files::TempDir dir;
  UserAccount user{testing::kUnprivilegedID, testing::kUnprivilegedID, "nobody", ""};
  // Open to every user's reading, writable by root alone.
  std::string rootsOwn = dir.file("roots-own");
};

TEST_F(UserRegistryOfAnotherUser, WritesWhatTheUserOwns) {
  auto reg = userRegistry(user);
  ASSERT_TRUE(reg->createKey(hiveKey(user)));
  ASSERT_TRUE(reg->setString(hiveKey(user), "Torvane", "\"/usr/bin/Torvane\""));
  ASSERT_TRUE(files::isDir(user.home + "/" + std::string(kUserRegistryFolder)));
  EXPECT_EQ(testing::notTheUsersAlone(user.home + "/.config", user.uid, user.gid), std::vector<std::string>{});
  EXPECT_EQ(*reg->getString(hiveKey(user), "Torvane"), "\"/usr/bin/Torvane\"");
  ASSERT_TRUE(reg->deleteValue(hiveKey(user), "Torvane"));
  EXPECT_TRUE(errors::is(reg->getString(hiveKey(user), "Torvane"), ErrRegistryNotFound));
  // The thread has root's rights back.
  ASSERT_TRUE(files::writeAtomic(rootsOwn + "/after", "x", {.mode = 0600}));
  EXPECT_EQ(statOf(rootsOwn + "/after").st_uid, 0u);
}

TEST_F(UserRegistryOfAnotherUser, PlantedLinksLeadNowhereTheUserCannotWrite) {
  // A store of root's, and every file in it with its contents.
  const std::string roots = dir.file("roots");
  const std::string rootStore = roots + "/registry";
  auto snapshot = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(rootStore)) {
      auto st = statOf(e.path().string());
      out[e.path().string()] = fmt::format("uid {} mode {:o} {}", st.st_uid, st.st_mode & 07777,
                                           e.is_regular_file() ? files::readFile(e.path().string()).value_or("?") : "");
    }
    return out;
  };
  struct Case {
    std::string link, target;
  };
  const std::vector<Case> cases = {
      {".config/Torvane", roots},
      {".config/Torvane/registry", rootStore},
      {".config/Torvane/registry/hku/65534/software", rootStore + "/hku/65534/software"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    std::filesystem::remove_all(user.home + "/.config");
    std::filesystem::remove_all(roots);
    ASSERT_TRUE(files::mkdirAll(roots, 0755));
    ASSERT_TRUE(openFileRegistry(rootStore)->createKey(hiveKey(user, "Software")));
    ASSERT_TRUE(openFileRegistry(rootStore)->setString(hiveKey(user, "Software"), "kept", "root's"));
    const auto before = snapshot();
    // The folders on the way and the link are the user's, as the user would make them.
    std::string at = user.home;
    for (const auto& part : text::split(c.link, "/")) {
      at += "/" + part;
      if (at.size() < user.home.size() + 1 + c.link.size()) {
        ASSERT_TRUE(files::mkdirAll(at, 0700));
      } else {
        ASSERT_EQ(::symlink(c.target.c_str(), at.c_str()), 0);
      }
      ASSERT_EQ(::lchown(at.c_str(), user.uid, user.gid), 0) << at;
    }

    auto reg = userRegistry(user);
    EXPECT_FALSE(reg->createKey(hiveKey(user)));
    EXPECT_FALSE(reg->setString(hiveKey(user, "Software"), "planted", "x"));
    EXPECT_FALSE(reg->deleteValue(hiveKey(user, "Software"), "kept"));
    EXPECT_EQ(snapshot(), before);
  }
}

// Runs op on a thread of its own. When it has not returned by the limit it waits on the user:
// release() lets it go, as the user would, and the case fails.
template <class R>
std::optional<R> withinLimit(std::function<R()> op, const std::function<void()>& release) {
  auto done = std::async(std::launch::async, std::move(op));
  if (done.wait_for(std::chrono::seconds(15)) == std::future_status::ready) return done.get();
  release();
  done.wait();
  return std::nullopt;
}

// A folder of the user's own, as the user would make it.
void giveToUser(const std::string& path) {
  ASSERT_EQ(::lchown(path.c_str(), testing::kUnprivilegedID, testing::kUnprivilegedID), 0) << path;
}

// What the user can put in the way of the service writing the user's start at logon: none
// of it holds the service up past the lock's short wait, and each is named in the error.
TEST_F(UserRegistryOfAnotherUser, WhatTheUserPutsInTheWayFailsClearlyWithoutWaiting) {
  const std::string store = user.home + "/" + std::string(kUserRegistryFolder);
  const std::string runDir = store + "/hku/65534/software/microsoft/windows/currentversion/run";
  const std::string values = runDir + "/.values";
  // Each plants its obstacle and returns what lets a waiting operation go.
  struct Case {
    std::string name;
    std::function<std::function<void()>()> plant;
    bool write;  // the operation: setting the value, else reading it
    std::string error;
  };
  std::optional<process::Child> holder;
  auto holdLock = [&](bool exclusive) {
    auto h = testing::holdLockAsUnprivileged(store + "/.lock", exclusive);
    EXPECT_TRUE(h) << h.error().message();
    if (h) holder.emplace(std::move(*h));
    return std::function<void()>([&] { holder.reset(); });
  };
  auto fifoAt = [&](const std::string& path) {
    EXPECT_TRUE(files::remove(path));
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    giveToUser(path);
    // A reader blocked in open goes on once a writer has come and gone.
    return std::function<void()>([path] { ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK)); });
  };
  auto linkAt = [&](const std::string& path) {
    const std::string moved = path + "-moved";
    EXPECT_EQ(::rename(path.c_str(), moved.c_str()), 0) << path;
    EXPECT_EQ(::symlink(moved.c_str(), path.c_str()), 0) << path;
    giveToUser(path);
    return std::function<void()>([] {});
  };
  const std::string held = "still held by another program after 2s";
  const std::vector<Case> cases = {
      {"the user holds the lock shared", [&] { return holdLock(false); }, true, held},
      {"the user holds the lock exclusively", [&] { return holdLock(true); }, false, held},
      {"a FIFO at the Run key's values", [&] { return fifoAt(values); }, true, values + ": not a regular file"},
      {"a FIFO at the Run key's values, read", [&] { return fifoAt(values); }, false, values + ": not a regular file"},
      {"a FIFO at the lock", [&] { return fifoAt(store + "/.lock"); }, true, store + "/.lock: not a regular file"},
      {"a link at the Run key's values", [&] { return linkAt(values); }, false,
       values + ": is a symbolic link, which is not followed"},
      {"a link at a key's folder", [&] { return linkAt(store + "/hku/65534/software"); }, true,
       store + "/hku/65534/software: is a symbolic link, which is not followed"},
      {"a link at .config", [&] { return linkAt(user.home + "/.config"); }, true,
       user.home + "/.config: is a symbolic link, which is not followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(user.home + "/.config");
    std::filesystem::remove_all(user.home + "/.config-moved");
    auto reg = userRegistry(user);
    ASSERT_TRUE(reg->createKey(hiveKey(user)));
    ASSERT_TRUE(reg->setString(hiveKey(user), "Torvane", "\"/usr/bin/Torvane\""));
    auto release = c.plant();
    std::optional<Status> result;
    if (c.write) {
      result = withinLimit<Status>([&] { return reg->setString(hiveKey(user), "Torvane", "\"/usr/bin/Other\""); },
                                   release);
    } else {
      auto read = withinLimit<Result<std::string>>([&] { return reg->getString(hiveKey(user), "Torvane"); }, release);
      if (read) result = *read ? ok() : Status(fail(read->error()));
    }
    holder.reset();
    if (!result) {
      ADD_FAILURE() << "waited on the user";
    } else if (*result) {
      ADD_FAILURE() << "went through";
    } else {
      EXPECT_NE(result->error().message().find(c.error), std::string::npos) << result->error().message();
    }
  }
}

// Once the last value is gone, the store leaves none of its folders behind in the user's home,
// and nothing that is not its own or still holds a value. Only the emptied key and those above
// it are looked at: the user's own keys elsewhere stay, empty or not.
TEST_F(UserRegistryOfAnotherUser, RemovingTheLastValueLeavesNoTree) {
  const std::string config = user.home + "/.config";
  const std::string store = config + "/Torvane/registry";
  struct Case {
    std::string name;
    std::function<void(Registry&)> add;
    std::vector<std::string> stay, go;  // below the home folder
  };
  const std::vector<Case> cases = {
      {"nothing else", [](Registry&) {}, {".config"}, {".config/Torvane"}},
      {"another key with a value",
       [&](Registry& reg) {
         ASSERT_TRUE(reg.createKey(hiveKey(user, "Software\\Other")));
         ASSERT_TRUE(reg.setString(hiveKey(user, "Software\\Other"), "kept", "x"));
       },
       {".config/Torvane/registry/hku/65534/software/other/.values"},
       {".config/Torvane/registry/hku/65534/software/microsoft"}},
      {"a file of the user's beside the store",
       [&](Registry&) {
         ASSERT_TRUE(files::writeAtomic(config + "/Torvane/notes", "mine"));
         giveToUser(config + "/Torvane/notes");
       },
       {".config/Torvane/notes"},
       {".config/Torvane/registry"}},
      {"a link in a key's folder",
       [&](Registry&) {
         ASSERT_EQ(::symlink(rootsOwn.c_str(), (store + "/hku/65534/software/link").c_str()), 0);
         giveToUser(store + "/hku/65534/software/link");
       },
       {".config/Torvane/registry/hku/65534/software/link"},
       {".config/Torvane/registry/hku/65534/software/microsoft"}},
      {"an empty key of the user's",
       [&](Registry& reg) { ASSERT_TRUE(reg.createKey(hiveKey(user, "Software\\Mine\\Deeper"))); },
       {".config/Torvane/registry/hku/65534/software/mine/deeper/.values"},
       {".config/Torvane/registry/hku/65534/software/microsoft"}},
      {"the user's files in the Run key's folder",
       [&](Registry&) {
         for (int i = 0; i < 3; ++i) {
           const std::string name = fmt::format("{}/hku/65534/software/microsoft/windows/currentversion/run/f{}", store, i);
           ASSERT_TRUE(files::writeAtomic(name, "mine"));
           giveToUser(name);
         }
       },
       {".config/Torvane/registry/hku/65534/software/microsoft/windows/currentversion/run/f2"},
       {}},
  };
  ASSERT_TRUE(files::writeAtomic(rootsOwn + "/kept", "root's"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config);
    auto reg = userRegistry(user);
    ASSERT_TRUE(reg->createKey(hiveKey(user)));
    ASSERT_TRUE(reg->setString(hiveKey(user), "Torvane", "\"/usr/bin/Torvane\""));
    c.add(*reg);
    ASSERT_TRUE(reg->deleteValue(hiveKey(user), "Torvane"));
    ASSERT_TRUE(reg->removeEmptyKeys(hiveKey(user)));
    for (const auto& path : c.stay) EXPECT_TRUE(statOf(user.home + "/" + path).st_nlink > 0) << path << " went";
    for (const auto& path : c.go) EXPECT_FALSE(files::exists(user.home + "/" + path)) << path << " stayed";
    EXPECT_EQ(files::readFile(rootsOwn + "/kept").value_or(""), "root's");
    // What stays is still a store that works.
    ASSERT_TRUE(reg->createKey(hiveKey(user)));
    ASSERT_TRUE(reg->setString(hiveKey(user), "Torvane", "\"/usr/bin/Torvane\""));
    EXPECT_EQ(*reg->getString(hiveKey(user), "Torvane"), "\"/usr/bin/Torvane\"");
  }
}

}  // namespace
}  // namespace torvane::platform
