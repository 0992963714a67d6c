// The device policy's start at logon end to end: wardend in the lab's agent namespace
// enforces it for the desktop user at the screen (nobody, with a private home). On, it puts
// the Run value in that user's own store and writes the user's autostart entry, both the
// user's own as if the user had written them; off, it hides the desktop package's entry for
// every user behind one of the user's, and the value goes. Root only; skips elsewhere.
//
// Nothing of the machine's own is touched: the whole test process runs on the lab's private
// machine (tests/lab/private_machine.hpp), entered before any thread starts, where a
// temporary folder also stands in for the system's autostart folder.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>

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

TEST(StartAtLogonPolicy, TheAgentSetsItForTheDesktopUserAsTheUser) {
  TORVANE_NETNS_REQUIRE();
  if (!gDesktop->skipReason().empty()) GTEST_SKIP() << gDesktop->skipReason();
  ASSERT_TRUE(gDesktop->failure().empty()) << "private machine: " << gDesktop->failure();
  auto user = gDesktop->machine()->user();
  ASSERT_TRUE(user) << user.error().message();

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

  lab::Options o;
  o.wardendPath = WARDEND_PATH;
  auto built = Lab::build(o);
  ASSERT_TRUE(built) << built.error().message();
  std::unique_ptr<Lab> l = std::move(*built);
  struct KeepLogs {
    Lab& lab;
    ~KeepLogs() { lab.keepLogsOfTheCase(); }
  } keep{*l};
  auto serve = [&](const std::string& value) {
    auto cfg = nlohmann::json::parse(l->configJSON(l->initialLayout()));
    cfg["policy_version"] = cfg["policy_version"].get<std::string>() + "-startup-" + value;
    cfg["device_policy"] = {{"launch_on_startup", value}};
    l->devcp()->setConfigJSON(cfg.dump());
  };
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
  auto stream = Lab::waitFor([&] { return l->devcp()->openEventStreams() > 0; }, kEffectLimit,
                             "the agent's event stream");
  ASSERT_TRUE(stream) << stream.error().message() << "\n" << l->trail();
  l->devcp()->pushEvents("event: config_changed\ndata: {}\n\n");
  auto off = Lab::waitFor([&] { return files::readFile(entry).value_or("") == startup::kHiddenAutostartEntry; },
                          kEffectLimit, "the package's entry hidden for the user", 200ms);
  ASSERT_TRUE(off) << off.error().message() << "\n" << l->trail();
  EXPECT_EQ(statOf(entry).st_uid, user->uid);
  EXPECT_TRUE(errors::is(platform::userRegistry(*user)->getString(runKey, startup::kValueName),
                         platform::ErrRegistryNotFound));
  EXPECT_TRUE(lab::lastLineWith(l->agentLog(), {"device policy enforcing launch_on_startup=off"})) << l->trail();
}

}  // namespace
}  // namespace torvane
