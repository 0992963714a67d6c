#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.hpp"
#include "internal/platform/exectrust.hpp"

namespace torvane::platform {
namespace {

TEST(ExecTrust, ExecutablePathIsThisTestProgram) {
  auto self = executablePath();
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ((*self)[0], '/');
  EXPECT_TRUE(files::baseName(*self).starts_with("torvane_platform_test")) << *self;
}

TEST(ExecTrust, OnlyRootControlledProgramsAreTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the program files";
  files::TempDir dir;  // 0700, root's
  std::string prog = dir.file("helper");
  ASSERT_TRUE(files::writeAtomic(prog, "#!/bin/sh\n", {.mode = 0755}));
  EXPECT_TRUE(checkTrustedExecutable(prog));

  struct Case {
    const char* name;
    std::function<int()> spoil;  // the system call's result
    std::string want;
  };
  const std::vector<Case> cases = {
      {"group-writable", [&] { return ::chmod(prog.c_str(), 0775); }, "writable by group or others"},
      {"world-writable", [&] { return ::chmod(prog.c_str(), 0757); }, "writable by group or others"},
      {"owned by a user", [&] { return ::chown(prog.c_str(), 65534, 65534); }, "owned by uid 65534"},
      {"folder writable by others", [&] { return ::chmod(dir.path().c_str(), 0777); }, "writable by group or others"},
      {"link", [&] { return ::symlink(prog.c_str(), dir.file("link").c_str()); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(files::writeAtomic(prog, "#!/bin/sh\n", {.mode = 0755}));
    ::chmod(dir.path().c_str(), 0700);
    ASSERT_EQ(c.spoil(), 0) << c.name;
    auto st = checkTrustedExecutable(std::string(c.name) == "link" ? dir.file("link") : prog);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << c.name << ": " << st.error().message();
    (void)files::remove(dir.file("link"));
  }
  EXPECT_FALSE(checkTrustedExecutable(dir.file("missing")));
}

}  // namespace
}  // namespace torvane::platform
