#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <chrono>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <functional>
#include <vector>

#include <systemd/sd-bus.h>

#include "internal/base/fd.hpp"

#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/process.hpp"
#include "internal/base/testing.hpp"
#include "internal/platform/systemd_linux.hpp"

namespace torvane::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kUnitPrefix = "/org/freedesktop/systemd1/unit";

// A bus daemon of the test's own with a stand-in for systemd's manager on it: every unit
// object answers its ActiveState from a table, "inactive" for units not in it, as systemd
// does for a unit it does not know; the manager's object answers its SystemState.
class FakeManager {
 public:
  // Without `onBus` the daemon runs but nothing takes the manager's name.
  explicit FakeManager(std::map<std::string, std::string> states, bool onBus = true,
                       std::string systemState = "running")
      : dir_("sdbus"), states_(std::move(states)), systemState_(std::move(systemState)) {
    process::Child::SpawnOptions so;
    so.logFile = dir_.file("bus.out");
    auto child = process::Child::spawn(
        "dbus-daemon", {"--session", "--nofork", "--print-address", "--address=" + address()}, so);
    if (!child) return;
    daemon_.emplace(std::move(*child));
    // The socket's file is there from its bind, before the daemon listens on it; the address
    // is printed once it does.
    if (!testing::eventually(
            [&] { return files::readFile(dir_.file("bus.out")).value_or("").find("unix:path=") != std::string::npos; },
            10s)) {
      return;
    }
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return;
    bus_ = bus;
    if (sd_bus_set_address(bus_, address().c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0 ||
        sd_bus_add_fallback_vtable(bus_, nullptr, kUnitPrefix, "org.freedesktop.systemd1.Unit", kVtable, &find,
                                   this) < 0 ||
        sd_bus_add_object_vtable(bus_, nullptr, kManagerPath, "org.freedesktop.systemd1.Manager", kManagerVtable,
                                 this) < 0 ||
        (onBus && sd_bus_request_name(bus_, "org.freedesktop.systemd1", 0) < 0)) {
      return;
    }
    serving_ = std::thread([this] {
      // Served for as long as a test may take at most, so a test that never ends its manager
      // fails on its own limits instead of hanging here.
      const auto until = std::chrono::steady_clock::now() + kServeLimit;
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) return;
        if (r == 0) sd_bus_wait(bus_, 100'000);
      }
    });
  }
  ~FakeManager() {
    stop_ = true;
    if (serving_.joinable()) serving_.join();
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    if (daemon_) daemon_->terminate(2s);
  }
  bool ready() const { return serving_.joinable(); }
  std::string address() const { return "unix:path=" + dir_.file("bus"); }
  std::vector<std::string> asked() const {
    MutexLock lock(mu_);
    return asked_;
  }

 private:
  static int find(sd_bus*, const char*, const char*, void* self, void** found, sd_bus_error*) {
    *found = self;
    return 1;
  }
  static int activeState(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* self,
                         sd_bus_error*) {
    char* unit = nullptr;
    if (sd_bus_path_decode(path, kUnitPrefix, &unit) <= 0) return -EINVAL;
    std::string name(unit);
    free(unit);
    auto* m = static_cast<FakeManager*>(self);
    MutexLock lock(m->mu_);
    m->asked_.push_back(name);
    auto it = m->states_.find(name);
    return sd_bus_message_append(reply, "s", it == m->states_.end() ? "inactive" : it->second.c_str());
  }
  static int systemState(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                         sd_bus_error*) {
    return sd_bus_message_append(reply, "s", static_cast<FakeManager*>(self)->systemState_.c_str());
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("ActiveState", "s", activeState, 0, 0),
      SD_BUS_VTABLE_END,
  };
  static constexpr sd_bus_vtable kManagerVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("SystemState", "s", systemState, 0, 0),
      SD_BUS_VTABLE_END,
  };

  files::TempDir dir_;
  const std::map<std::string, std::string> states_;
  const std::string systemState_;
  std::optional<process::Child> daemon_;
  sd_bus* bus_ = nullptr;
  static constexpr auto kServeLimit = std::chrono::seconds(60);
  std::atomic<bool> stop_ = false;
  std::thread serving_;
  mutable Mutex mu_;
  std::vector<std::string> asked_ GUARDED_BY(mu_);
};

TEST(SystemdUnits, ActiveStatesFromTheManager) {
  FakeManager manager({{"firewalld.service", "active"}, {"ufw.service", "failed"}});
  ASSERT_TRUE(manager.ready()) << "no bus daemon with the stand-in manager";
  auto got = systemd::unitActiveStatesAt(manager.address(), true, {"firewalld", "mdatp.service", "ufw"}, 5s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"active", "inactive", "failed"}));
  // Bare names are services, as systemctl takes them.
  EXPECT_EQ(manager.asked(), (std::vector<std::string>{"firewalld.service", "mdatp.service", "ufw.service"}));
}

TEST(SystemdUnits, NoManagerIsAnError) {
  files::TempDir dir("sdbus");
  EXPECT_FALSE(systemd::unitActiveStatesAt("unix:path=" + dir.file("none"), false, {"ufw"}, 5s))
      << "no socket";
  // A bus daemon without systemd on it, as in a container.
  FakeManager noManager({}, false);
  ASSERT_TRUE(noManager.ready()) << "no bus daemon";
  EXPECT_FALSE(systemd::unitActiveStatesAt(noManager.address(), true, {"ufw"}, 5s)) << "bus without systemd";
}

TEST(SystemdManager, SystemStateFromTheManager) {
  for (const char* state : {"running", "stopping"}) {
    FakeManager manager({}, true, state);
    ASSERT_TRUE(manager.ready()) << "no bus daemon with the stand-in manager";
    auto got = systemd::systemStateAt(manager.address(), true, 5s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, state);
  }
}

// A socket that takes the connection and never says a word (a hung manager or bus daemon):
// the question, authentication included, ends within its limit.
TEST(SystemdManager, AMuteSocketAnswersWithinTheLimit) {
  files::TempDir dir("sdbus");
  const std::string path = dir.file("mute");
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  std::atomic<bool> stop = false;
  std::vector<Fd> held;
  std::thread acceptor([&] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!stop && std::chrono::steady_clock::now() < until) {
      pollfd p{listener.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) held.emplace_back(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
  });
  struct Case {
    const char* what;
    std::function<bool()> ask;
  };
  const std::string address = "unix:path=" + path;
  for (const auto& c : {Case{"system state", [&] { return systemd::systemStateAt(address, false, 1s).has_value(); }},
                        Case{"system state on a bus",
                             [&] { return systemd::systemStateAt(address, true, 1s).has_value(); }},
                        Case{"unit states", [&] {
                               return systemd::unitActiveStatesAt(address, false, {"ufw", "firewalld"}, 1s).has_value();
                             }}}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.ask()) << c.what;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 5s) << c.what << " took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  stop = true;
  acceptor.join();
}

// A stop's signal may end every process of the agent's unit: a program started to ask whether
// the machine shuts down would be ended by the shutdown it asks about, and its empty answer
// would refuse the shutdown's stop. The agent asks the manager itself.
TEST(SystemdManager, TheShutdownCheckStartsNoProgram) {
  FakeManager manager({}, true, "stopping");
  ASSERT_TRUE(manager.ready()) << "no bus daemon with the stand-in manager";
  testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", manager.address());
  std::atomic<int> programs = 0;
  ScopedOverride<Result<process::Output>(const std::vector<std::string>&)> systemctl(
      systemd::systemctlHook, [&](const std::vector<std::string>&) -> Result<process::Output> {
        ++programs;
        return fail(Error("signal: terminated"));  // as the shutdown's SIGTERM leaves it
      });
  const bool shutting = systemd::shuttingDown();
  EXPECT_EQ(programs.load(), 0) << "the shutdown check ran systemctl";
  // Where systemd runs this machine, root's question goes to its own socket first.
  if (!files::exists("/run/systemd/private")) {
    EXPECT_TRUE(shutting) << "the manager said \"stopping\"";
  }
}

}  // namespace
}  // namespace torvane::platform
