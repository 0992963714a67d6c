#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/platform/resolvfile.hpp"

namespace torvane::platform::resolvfile {
namespace {

// What the hosts-file clean-up needs: a missing file is no text, and a rewrite shortens the
// file in place.
TEST(ResolvFileWindows, HostsFileIsReadAndRewrittenInPlace) {
  files::TempDir dir("resolvfile");
  const std::string hosts = dir.file("hosts");
  auto missing = read(hosts);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(*missing);
  auto absent = present(hosts);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_FALSE(rewrite(hosts, "x\n")) << "a rewrite creates nothing";

  ASSERT_TRUE(files::writeAtomic(hosts, "127.0.0.1 localhost\n10.0.0.1 managed.example\n"));
  ASSERT_TRUE(rewrite(hosts, "127.0.0.1 localhost\n"));
  auto got = read(hosts);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "127.0.0.1 localhost\n");
  ASSERT_TRUE(rewrite(hosts, ""));
  got = read(hosts);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "");

  ASSERT_TRUE(remove(hosts));
  EXPECT_TRUE(remove(hosts)) << "nothing there is no error";
  EXPECT_FALSE(files::exists(hosts));
}

// There is no resolver file to swap on Windows: each step says so and touches nothing.
TEST(ResolvFileWindows, ResolverFileStepsAreRefused) {
  files::TempDir dir("resolvfile");
  const std::string path = dir.file("resolv.conf");
  const std::string previous = dir.file("resolv.conf.previous");
  ASSERT_TRUE(files::writeAtomic(path, "nameserver 192.0.2.53\n"));
  ASSERT_TRUE(files::writeAtomic(previous, "nameserver 192.0.2.1\n"));
  const Status steps[] = {keep(path, previous), replace(path, "nameserver 127.0.0.1\n"), restore(path, previous),
                          discard(path, previous)};
  for (const auto& st : steps) {
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("no resolver configuration file"), std::string::npos) << st.error().message();
  }
  EXPECT_EQ(*files::readFile(path), "nameserver 192.0.2.53\n");
  EXPECT_EQ(*files::readFile(previous), "nameserver 192.0.2.1\n");
  EXPECT_EQ(keepFolder(path), dir.path());
}

}  // namespace
}  // namespace torvane::platform::resolvfile
