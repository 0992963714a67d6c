#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/userproxy.hpp"

namespace torvane::platform {
namespace {

// A stand-in gsettings that only records its arguments, one call a line; run as the agent's
// own user, so no user switch is needed.
class RecordingGSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string script = "#!/bin/sh\necho \"$@\" >> " + calls + "\n";
    files::WriteOptions o;
    o.mode = 0700;
    ASSERT_TRUE(files::writeAtomic(program, script, o));
    DesktopProxyOptions opts;
    opts.gsettings = program;
    opts.sessionEnv = [](const UserAccount&) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; };
    proxy = gsettingsDesktopProxy(opts);
  }

  std::vector<std::string> recorded() const {
    auto body = files::readFile(calls, 1 << 16);
    if (!body) return {};
    std::vector<std::string> out;
    for (const auto& l : text::split(*body, "\n")) {
      if (!l.empty()) out.emplace_back(l);
    }
    return out;
  }

  files::TempDir dir;
  std::string program = dir.file("gsettings");
  std::string calls = dir.file("calls");
  std::shared_ptr<DesktopProxy> proxy;
  UserAccount self{static_cast<uint32_t>(::geteuid()), static_cast<uint32_t>(::getegid()), "self", "/"};
};

TEST_F(RecordingGSettings, TheModeIsWrittenBeforeHostAndPort) {
  struct Case {
    std::string name;
    DesktopProxyValues values;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"steered",
       {"manual", "10.100.0.5", 3128, "10.100.0.5", 3128},
       {"set org.gnome.system.proxy mode 'manual'", "set org.gnome.system.proxy.http host '10.100.0.5'",
        "set org.gnome.system.proxy.http port 3128", "set org.gnome.system.proxy.https host '10.100.0.5'",
        "set org.gnome.system.proxy.https port 3128"}},
      {"restored to the defaults",
       {},
       {"reset org.gnome.system.proxy mode", "reset org.gnome.system.proxy.http host",
        "reset org.gnome.system.proxy.http port", "reset org.gnome.system.proxy.https host",
        "reset org.gnome.system.proxy.https port"}},
  };
  for (const auto& c : cases) {
    (void)files::remove(calls);
    ASSERT_TRUE(proxy->write(self, c.values)) << c.name;
    EXPECT_EQ(recorded(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace torvane::platform
