// The device policy's start at logon end to end: wardend in the lab's agent namespace
// enforces it for the desktop user at the screen (nobody, with a private home). On, it puts
// the Run value in that user's own store and writes the user's autostart entry, both the
// user's own as if the user had written them; off, it hides the desktop package's entry for
// every user behind one of the user's, and the value goes. Whatever that user puts in the way
// of the store (its lock held or kept replaced, a FIFO for a file, a pile of folders) fails the
// enforcement with the reason or is left alone, and never holds the agent up. Root only; skips
// elsewhere.
//
// Nothing of the machine's own is touched: the whole test process runs on the lab's private
// machine (tests/lab/private_machine.hpp), entered before any thread starts, where a
// temporary folder also stands in for the system's autostart folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/files.hpp"
#include "internal/platform/asuser_testing.hpp"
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

// The desktop user piles up folders in the store, then keeps replacing its lock with one they
// hold: each apply, on or off, ends with its line in the log, the user's folders stay, and the
// heartbeats go on at their interval all along.
TEST_F(StartAtLogonPolicy, APileOfFoldersAndALockKeptReplacedDoNotHoldTheAgentUp) {
  // The user's ~/.config in memory, so that the pile comes and goes in moments.
  const std::string config = user->home + "/.config";
  ASSERT_TRUE(files::mkdirAll(config, 0700));
  ASSERT_EQ(::mount("tmpfs", config.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    fmt::format("mode=0700,uid={},gid={}", user->uid, user->gid).c_str()),
            0)
      << systemError("mount " + config, errno).message();
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{config};
  const std::string store = user->home + "/" + std::string(platform::kUserRegistryFolder);
  const std::string runKey = fmt::format("HKU\\{}\\{}", user->idText(), startup::kRunKey);
  ASSERT_TRUE(platform::userRegistry(*user)->createKey(runKey));
  // Made by the user, quickly: many more than any apply should look at.
  const std::string pile = fmt::format("{}/hku/{}/software/pile", store, user->idText());
  constexpr int kFolders = 100000;
  const int made = platform::testing::runAsUser(
      user->uid, user->gid, {},
      [&] {
        // Nothing allocated: the child of a process with threads.
        if (::mkdir(pile.c_str(), 0700) != 0) return 2;
        const int dir = ::open(pile.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return 3;
        for (int i = 0; i < kFolders; ++i) {
          char name[16] = {};
          std::to_chars(name, name + sizeof name - 1, i);
          if (::mkdirat(dir, name, 0700) != 0) return 4;
        }
        return 0;
      },
      60s);
  ASSERT_EQ(made, 0) << "the user's pile of folders";
  auto folders = [&] {
    int n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(pile, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };

  constexpr int kInterval = 2;
  ASSERT_NO_FATAL_FAILURE(buildLab(kInterval));
  Lab* l = built.get();
  const auto beats = [&] { return l->devcp()->requestsTo("/v1/agent/heartbeat"); };
  serve("enforce_on");
  ASSERT_TRUE(l->startAgent());
  auto first = l->waitForLogLine(0, {"device policy enforcing launch_on_startup=on"}, kEffectLimit);
  ASSERT_TRUE(first) << first.error().message() << "\n" << l->trail();
  auto beating = Lab::waitFor([&] { return !beats().empty(); }, kEffectLimit, "a first heartbeat");
  ASSERT_TRUE(beating) << beating.error().message() << "\n" << l->trail();
  const auto from = beats().back().at;

  const std::string held = fmt::format("{}/.lock: still held by another program", store);
  std::optional<platform::testing::LockRotation> rotation;
  struct Step {
    bool rotating;
    std::string value;
    std::string line;    // the apply's own line in the log
    std::string reason;  // and what it says of the failure
  };
  const std::vector<Step> steps = {
      // Each lock file is held for less than the bound, and let go only once replaced.
      {true, "enforce_off", "failed to disable launch on startup", held},
      {true, "enforce_on", "failed to enable launch on startup", held},
      {true, "enforce_off", "failed to disable launch on startup", held},
      {true, "enforce_on", "failed to enable launch on startup", held},
      {false, "enforce_off", "device policy enforcing launch_on_startup=off", ""},
      {false, "enforce_on", "device policy enforcing launch_on_startup=on", ""},
      {false, "enforce_off", "device policy enforcing launch_on_startup=off", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(fmt::format("{}{}", step.value, step.rotating ? " with the lock kept replaced" : ""));
    if (step.rotating && !rotation) {
      rotation.emplace(store + "/.lock", user->uid, user->gid, 1900ms);
      ASSERT_TRUE(rotation->started());
      auto rotating = Lab::waitFor([&] { return rotation->held(); }, 20s, "the user's lock");
      ASSERT_TRUE(rotating) << rotating.error().message();
    }
    if (!step.rotating && rotation) {
      EXPECT_EQ(rotation->stop(), 0) << "the user's lock rotation";
      rotation.reset();
    }
    const size_t at = l->agentLog().size();
    serve(step.value);
    ASSERT_NO_FATAL_FAILURE(announceChange());
    auto applied = l->waitForLogLine(at, {step.line}, 45s);
    ASSERT_TRUE(applied) << applied.error().message() << "\n" << l->trail();
    const auto line = lab::lastLineWith(l->agentLog(), {step.line}).value_or("");
    EXPECT_NE(line.find(step.reason), std::string::npos) << line;
    // A heartbeat after each apply: applies announced back to back would hold the session
    // up by their number, whatever each one does.
    const size_t count = beats().size();
    auto more = Lab::waitFor([&] { return beats().size() > count; }, 30s, "a heartbeat after the apply");
    ASSERT_TRUE(more) << more.error().message() << "\n" << l->trail();
  }

  // The longest gap between heartbeats, from the one before the first apply on: an interval
  // and the lock's bound at the most, here given room for a loaded machine's slow request.
  // Applies held up for longer than that stop the heartbeats; the old waits of the lock, three
  // tries each under this bound, are told by the reason each apply gives, and a walk of the
  // whole store by the folders it takes away.
  const auto bound = 2 * std::chrono::seconds(kInterval) + platform::kUserStoreLockWait + 2s;
  std::vector<TimePoint> times;
  for (const auto& b : beats()) {
    if (b.at >= from) times.push_back(b.at);
  }
  std::sort(times.begin(), times.end());
  std::string gaps;
  Duration longest{};
  for (size_t i = 1; i < times.size(); ++i) {
    const auto gap = times[i] - times[i - 1];
    longest = std::max<Duration>(longest, gap);
    gaps += fmt::format(" {} (at +{})", std::chrono::duration_cast<std::chrono::milliseconds>(gap).count(),
                        std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - from).count());
  }
  EXPECT_LE(longest, bound) << "heartbeats held up; gaps in ms (ending ms after the first):" << gaps << "\n" << l->trail();
  EXPECT_EQ(folders(), kFolders) << "the user's folders were tidied away";
}

}  // namespace
}  // namespace torvane
