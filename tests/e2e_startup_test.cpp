// The device policy's start at logon end to end: wardend in the lab's agent namespace
// enforces it for the desktop user at the screen (nobody, with a private home). On, it puts
// the Run value in that user's own store and writes the user's autostart entry, both the
// user's own as if the user had written them; off, it hides the desktop package's entry for
// every user behind one of the user's, and the value goes. Whatever that user puts in the way
// of the store (its lock held, a FIFO for a file) fails the enforcement with the reason and
// never holds the agent up. Root only; skips elsewhere.
//
// Nothing of the machine's own is touched: the whole test process runs on the lab's private
// machine (tests/lab/private_machine.hpp), entered before any thread starts, where a
// temporary folder also stands in for the system's autostart folder.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/files.hpp"
#include "internal/platform/programnames.hpp"
#include "internal/platform/registry.hpp"
#include "internal/platform/unprivileged_testing.hpp"
#include "internal/startup/startup.hpp"
#include "tests/lab/lab.hpp"
#include "tests/lab/machine_environment.hpp"
#include "tests/netns/netns.hpp"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using lab::Lab;

constexpr auto kEffectLimit = 90s;
constexpr const char* kSystemAutostartFolder = "/etc/xdg/autostart";

struct stat statOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

class PrivateDesktop : public lab::MachineEnvironment {
  std::optional<std::string> unavailableReason() override {
    if (!files::isDir(kSystemAutostartFolder)) {
      return fmt::format("needs {} to put the desktop package's entry over", kSystemAutostartFolder);
    }
    return std::nullopt;
  }
};

// Set up once, before the first test, while the process has no other thread.
PrivateDesktop* const gDesktop =
    static_cast<PrivateDesktop*>(::testing::AddGlobalTestEnvironment(new PrivateDesktop()));

// The desktop user of the private machine, and the lab whose agent enforces the policy.
class StartAtLogonPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    TORVANE_NETNS_REQUIRE();
    if (!gDesktop->skipReason().empty()) GTEST_SKIP() << gDesktop->skipReason();
    ASSERT_TRUE(gDesktop->failure().empty()) << "private machine: " << gDesktop->failure();
    auto u = gDesktop->machine()->user();
    ASSERT_TRUE(u) << u.error().message();
    user = *u;
  }
  // The agent gone first, so that nothing of the user's store comes back after it goes.
  void TearDown() override {
    if (built) built->keepLogsOfTheCase();
    built.reset();
    if (user) (void)files::removeAll(user->home + "/.config/Torvane");
  }

  // The lab with its agent not started yet.
  void buildLab(int heartbeatIntervalSec = 0) {
    lab::Options o;
    o.wardendPath = WARDEND_PATH;
    o.heartbeatIntervalSec = heartbeatIntervalSec;
    auto b = Lab::build(o);
    ASSERT_TRUE(b) << b.error().message();
    built = std::move(*b);
  }
  // The device policy's start at logon, served as a policy version of its own each time.
  void serve(const std::string& value) {
    auto cfg = nlohmann::json::parse(built->configJSON(built->initialLayout()));
    cfg["policy_version"] = fmt::format("{}-startup-{}-{}", cfg["policy_version"].get<std::string>(), value, ++served);
    cfg["device_policy"] = {{"launch_on_startup", value}};
    built->devcp()->setConfigJSON(cfg.dump());
  }
  // Has the agent fetch the configuration again at once.
  void announceChange() {
    auto stream = Lab::waitFor([&] { return built->devcp()->openEventStreams() > 0; }, kEffectLimit,
                               "the agent's event stream");
    ASSERT_TRUE(stream) << stream.error().message() << "\n" << built->trail();
    built->devcp()->pushEvents("event: config_changed\ndata: {}\n\n");
  }

  std::optional<platform::UserAccount> user;
  std::unique_ptr<Lab> built;
  int served = 0;
};

TEST_F(StartAtLogonPolicy, TheAgentSetsItForTheDesktopUserAsTheUser) {
  // The desktop package's entry for every user, seen by this process and the agent alone.
  files::TempDir xdg("xdg-autostart");
  ASSERT_EQ(::chmod(xdg.path().c_str(), 0755), 0);
  ASSERT_TRUE(files::writeAtomic(xdg.file("Torvane.desktop"), *startup::desktopEntry("/usr/bin/Torvane"),
                                 {.mode = 0644}));
  ASSERT_EQ(::mount(xdg.path().c_str(), kSystemAutostartFolder, nullptr, MS_BIND, nullptr), 0)
      << systemError("bind the autostart folder", errno).message();
  struct Unmount {
    ~Unmount() { ::umount2(kSystemAutostartFolder, MNT_DETACH); }
  } unmount;

  ASSERT_NO_FATAL_FAILURE(buildLab());
  Lab* l = built.get();
  serve("enforce_on");
  ASSERT_TRUE(l->startAgent());

  const std::string entry = user->home + "/" + std::string(startup::kAutostartEntry);
  const std::string runKey = fmt::format("HKU\\{}\\{}", user->idText(), startup::kRunKey);
  const std::string installed = platform::installedDesktopProgram();
  const std::string program = files::exists(installed) ? installed : WARDEND_PATH;
  auto on = Lab::waitFor([&] { return files::readFile(entry).value_or("") == *startup::desktopEntry(program); },
                         kEffectLimit, "the user's autostart entry", 200ms);
  ASSERT_TRUE(on) << on.error().message() << "\n" << l->trail();
  EXPECT_EQ(statOf(entry).st_uid, user->uid);
  EXPECT_EQ(statOf(entry).st_mode & 07777, 0644u);
  EXPECT_EQ(platform::userRegistry(*user)->getString(runKey, startup::kValueName).value_or("<none>"),
            "\"" + program + "\"");
  const std::string store = user->home + "/" + std::string(platform::kUserRegistryFolder);
  ASSERT_TRUE(files::isDir(store)) << store;
  EXPECT_EQ(platform::testing::notTheUsersAlone(store, user->uid, user->gid), std::vector<std::string>{});
  auto machineStore = platform::openFileRegistry(l->programData() + "/Torvane/registry");
  EXPECT_FALSE(machineStore->readKey(runKey).value_or(std::nullopt)) << "the user's value in the machine's store";
  EXPECT_TRUE(lab::lastLineWith(l->agentLog(), {"device policy enforcing launch_on_startup=on"})) << l->trail();

  serve("enforce_off");
  ASSERT_NO_FATAL_FAILURE(announceChange());
  auto off = Lab::waitFor([&] { return files::readFile(entry).value_or("") == startup::kHiddenAutostartEntry; },
                          kEffectLimit, "the package's entry hidden for the user", 200ms);
  ASSERT_TRUE(off) << off.error().message() << "\n" << l->trail();
  EXPECT_EQ(statOf(entry).st_uid, user->uid);
  EXPECT_TRUE(errors::is(platform::userRegistry(*user)->getString(runKey, startup::kValueName),
                         platform::ErrRegistryNotFound));
  EXPECT_TRUE(lab::lastLineWith(l->agentLog(), {"device policy enforcing launch_on_startup=off"})) << l->trail();
}

// The desktop user holds the store's lock, then puts a FIFO where the Run value's file is:
// neither stops the agent. Enforcing start at logon fails with the reason each time, and the
// heartbeats go on.
TEST_F(StartAtLogonPolicy, WhatTheDesktopUserPutsInTheStoresWayDoesNotStopTheAgent) {
  const std::string store = user->home + "/" + std::string(platform::kUserRegistryFolder);
  const std::string runKey = fmt::format("HKU\\{}\\{}", user->idText(), startup::kRunKey);
  const std::string values = store + "/hku/65534/software/microsoft/windows/currentversion/run/.values";
  // The store as the user's own program leaves it, and its lock in the user's hands.
  auto reg = platform::userRegistry(*user);
  ASSERT_TRUE(reg->createKey(runKey));
  ASSERT_TRUE(reg->setString(runKey, std::string(startup::kValueName), "\"/usr/bin/Torvane\""));
  std::optional<process::Child> holder;
  {
    auto held = platform::testing::holdLockAsUnprivileged(store + "/.lock", true);
    ASSERT_TRUE(held) << held.error().message();
    holder.emplace(std::move(*held));
  }

  ASSERT_NO_FATAL_FAILURE(buildLab(2));
  Lab* l = built.get();
  // The agent's failure to enforce it, then two more heartbeats.
  auto goesOnPast = [&](const std::string& reason) {
    auto failed = l->waitForLogLine(0, {"failed to enable launch on startup", reason}, 45s);
    ASSERT_TRUE(failed) << failed.error().message() << "\n" << l->trail();
    const size_t beats = l->devcp()->requestCount("/v1/agent/heartbeat");
    auto more = Lab::waitFor([&] { return l->devcp()->requestCount("/v1/agent/heartbeat") >= beats + 2; }, 30s,
                             "two more heartbeats");
    EXPECT_TRUE(more) << more.error().message() << "\n" << l->trail();
  };

  serve("enforce_on");
  ASSERT_TRUE(l->startAgent());
  goesOnPast("still held by another program");

  holder.reset();  // ends the holder and what it started
  ASSERT_TRUE(files::remove(values));
  ASSERT_EQ(::mkfifo(values.c_str(), 0600), 0) << systemError("mkfifo", errno).message();
  ASSERT_EQ(::lchown(values.c_str(), user->uid, user->gid), 0);
  serve("enforce_on");
  ASSERT_NO_FATAL_FAILURE(announceChange());
  goesOnPast(values + ": not a regular file");
}

}  // namespace
}  // namespace torvane
