#include "internal/cli/uninstall.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/base/files.hpp"

namespace torvane::cli {
namespace {

using ::testing::HasSubstr;

struct Run {
  std::string out, err;
  int code = -1;
};

// The command against an empty throwaway dpkg database: it never reaches a removal.
Run run(std::vector<std::string> args, bool elevated, const std::string& admindir) {
  std::istringstream in;
  std::ostringstream out, err;
  UninstallEnv env;
  env.In = &in;
  env.Out = &out;
  env.Err = &err;
  env.getenv = [](const char*) -> const char* { return nullptr; };
  env.isElevated = [elevated] { return elevated; };
  env.dpkgOptions = {"--admindir=" + admindir};
  env.killDesktopGUI = []() -> Result<int> { return fail("unexpected"); };
  env.removeStartupEntry = []() -> Result<bool> { return fail("unexpected"); };
  Run r;
  r.code = runUninstall(Context::background(), args, env);
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(Uninstall, BeforeAnyPackageIsLookedUp) {
  files::TempDir db;
  ASSERT_TRUE(files::writeAtomic(db.file("status"), ""));
  const std::string notRoot =
      "error: this command must be run as Administrator\nRun it as root, for example: sudo kelvoctl uninstall\n";
  struct Case {
    std::vector<std::string> args;
    bool elevated;
    int code;
    std::string errPrefix;
  } cases[] = {
      {{}, false, 1, notRoot},
      {{"-h"}, false, 1, notRoot},
      {{"--help"}, true, 0, "Usage: kelvoctl uninstall [flags]\n"},
      {{"-bogus"}, true, 2, "flag provided but not defined: -bogus\nUsage: kelvoctl uninstall [flags]\n"},
      {{"--token"}, true, 2, "flag needs an argument: -token\n"},
      {{"-quiet=maybe"}, true, 2, "invalid boolean value \"maybe\" for -quiet"},
#ifndef _WIN32  // the package lookup asks dpkg, which a Windows machine does not have
      {{"--quiet"}, true, 1,
       "error: could not find Torvane installation: no installed packages among wardend, torvane, kelvoctl\n"},
#endif
  };
  for (const auto& c : cases) {
    const auto r = run(c.args, c.elevated, db.path());
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.errPrefix)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const auto help = run({"-help"}, true, db.path());
  EXPECT_THAT(help.err, HasSubstr("uninstall token (required when tamper protection is active)"));
  EXPECT_THAT(help.err, HasSubstr("suppress confirmation prompt"));
}

TEST(Uninstall, FoldersOnlyFromAbsoluteValues) {
  std::map<std::string, std::string> vars{{"Empty", ""}, {"Rel", "Program Files"}, {"Dot", "."}, {"Abs", "/srv/pf"}};
  const auto getenv = [&](const char* n) -> const char* {
    auto it = vars.find(n);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
  EXPECT_EQ(absoluteFolderFromEnv(getenv, "Unset", "/opt"), "/opt");
  EXPECT_EQ(absoluteFolderFromEnv(getenv, "Abs", "/opt"), "/srv/pf");
  for (const char* n : {"Empty", "Rel", "Dot"}) EXPECT_EQ(absoluteFolderFromEnv(getenv, n, "/opt"), std::nullopt) << n;
}

}  // namespace
}  // namespace torvane::cli
