// The daemon's resolver steering is the real one over the resolver file below SystemRoot.
#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"
#include "internal/daemon/services_hostpolicy.hpp"

namespace torvane::daemon {
namespace {

using torvane::testing::ScopedEnv;

TEST(HostPolicySteering, WorksOnTheResolverFileBelowSystemRoot) {
  files::TempDir root;
  ScopedEnv systemRoot("SystemRoot", root.path());
  ScopedEnv programData("PROGRAMDATA", root.file("programdata"));
  ASSERT_TRUE(files::mkdirAll(root.file("etc")));
  const std::string path = root.file("etc/resolv.conf");
  const std::string own =
      "# Torvane Exit DNS\n# torvane-rule {f6f0a5c4-6d5b-4d0a-9a3e-7c1b2a8d9e42}\nnameserver 10.0.0.9\n";
  ASSERT_TRUE(files::writeAtomic(path, own));
  ASSERT_TRUE(files::writeAtomic(path + ".torvane-previous", "nameserver 192.168.1.1\n"));

  auto steering = NewDNSManager(log::Discard());
  auto drift = steering->VerifyResolver("127.0.0.1");
  EXPECT_EQ(drift.State, "drift");
  EXPECT_EQ(drift.Reason, "Torvane NRPT catch-all has wrong values");
  EXPECT_EQ(drift.Details, (std::vector<std::string>{"resolver=10.0.0.9"}));
  EXPECT_TRUE(steering->DetectConflictingResolvers().empty());

  // A server that names no address is refused as its text is, before anything is written.
  auto refused = steering->SetExitDNS({"10.0.0.1; nameserver 6.6.6.6", {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid dns server address: \"10.0.0.1; nameserver 6.6.6.6\"");

  // What an earlier run left is removed at start.
  ASSERT_TRUE(steering->ClearExitDNS());
  EXPECT_EQ(files::readFile(path).value_or(""), "nameserver 192.168.1.1\n");
  EXPECT_FALSE(files::exists(path + ".torvane-previous"));
}

}  // namespace
}  // namespace torvane::daemon
