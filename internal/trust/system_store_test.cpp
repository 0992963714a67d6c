#include "internal/trust/system_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/platform/mountns_testing.hpp"
#include "internal/trust/testcerts_testing.hpp"

namespace torvane::trust {
namespace {

class SystemTrustStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certDir = new files::TempDir();
    auto a = testing::makeCert(certDir->path(), "root");
    auto l = testing::makeCert(certDir->path(), "leaf", {"basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign",
                                                         "extendedKeyUsage=emailProtection"});
    ASSERT_TRUE(a && l);
    root = new testing::TestCert(*a);
    mailOnly = new testing::TestCert(*l);
  }
  static inline files::TempDir* certDir;
  static inline testing::TestCert* root;
  static inline testing::TestCert* mailOnly;

  SystemStoreOptions opts(const std::string& updater = "true") {
    return {files::joinPath(dir.path(), "torvane"), updater, {}, dir.file("bundle.crt")};
  }
  files::TempDir dir;
};

TEST_F(SystemTrustStore, InstallVerifyRemove) {
  SystemStore store(opts());
  auto present = store.Verify(root->pem, root->fingerprint);
  ASSERT_TRUE(present);
  EXPECT_FALSE(*present);
  ASSERT_TRUE(store.Install(root->pem, root->fingerprint));
  auto path = store.pathFor(root->pem);
  ASSERT_TRUE(path);
  EXPECT_EQ(files::baseName(*path), root->fingerprint.substr(7) + ".crt");
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(*store.Verify(root->pem, root->fingerprint));
  ASSERT_TRUE(store.Install(root->pem, root->fingerprint)) << "installing twice replaces";
  ASSERT_TRUE(store.Remove(root->pem, root->fingerprint));
  EXPECT_FALSE(*store.Verify(root->pem, root->fingerprint));
  EXPECT_TRUE(store.Remove(root->pem, root->fingerprint)) << "an absent root is no error";
}

TEST_F(SystemTrustStore, OnlyTheIdenticalCertificateCounts) {
  SystemStore store(opts());
  ASSERT_TRUE(store.Install(root->pem, root->fingerprint));
  auto path = store.pathFor(root->pem);
  ASSERT_TRUE(files::writeAtomic(*path, mailOnly->pem));
  EXPECT_FALSE(*store.Verify(root->pem, root->fingerprint));
}

TEST_F(SystemTrustStore, RefusesWhatTheStoreCannotLimit) {
  SystemStore store(opts());
  auto st = store.Install(mailOnly->pem, mailOnly->fingerprint);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "install system tenant trust root: certificate is not a CA for TLS server authentication");
  EXPECT_FALSE(files::exists(files::joinPath(dir.path(), "torvane/" + mailOnly->fingerprint.substr(7) + ".crt")));
}

TEST_F(SystemTrustStore, FailedUpdateLeavesNothingInstalled) {
  SystemStore store(opts("false"));
  auto st = store.Install(root->pem, root->fingerprint);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "install system tenant trust root: false: exit status 1");
  EXPECT_FALSE(*store.Verify(root->pem, root->fingerprint));
}

}  // namespace
}  // namespace torvane::trust

namespace torvane::trust {
namespace {

// The real update-ca-certificates on private copies of the system trust folders: a site whose
// certificate the inspection root signed verifies against the system bundle exactly while the
// root is installed.
TEST(SystemTrustStoreOnThisMachine, BundleTrustsTheRootOnlyWhileInstalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (!files::exists("/usr/sbin/update-ca-certificates") || !files::isDir("/etc/ssl/certs") ||
      !files::isDir("/usr/local/share/ca-certificates")) {
    GTEST_SKIP() << "the system trust store is not installed";
  }
  files::TempDir scratch;
  auto root = testing::makeCert(scratch.path(), "inspection-root");
  ASSERT_TRUE(root) << root.error().message();
  const std::string leaf = scratch.file("site.pem");
  auto made = process::run(Context::background(), "openssl",
                           {"req", "-x509", "-CA", root->certPath, "-CAkey", root->keyPath, "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", scratch.file("site.key"), "-out", leaf,
                            "-days", "10", "-subj", "/CN=site.lab", "-config", "/dev/null", "-addext",
                            "subjectAltName=DNS:site.lab", "-addext", "basicConstraints=critical,CA:FALSE"});
  ASSERT_TRUE(made && made->success()) << (made ? made->out : made.error().message());
  ASSERT_TRUE(files::mkdirAll(scratch.file("certs")));
  ASSERT_TRUE(files::mkdirAll(scratch.file("local")));
  // Without the distribution's roots and hooks the rebuild takes a moment instead of a minute,
  // and a root of the machine's own cannot make the site verify. With no other root left the
  // updater keeps the old bundle, which the removal must still clean.
  std::vector<std::pair<std::string, std::string>> binds = {{scratch.file("certs"), "/etc/ssl/certs"},
                                                            {scratch.file("local"), "/usr/local/share/ca-certificates"}};
  if (files::exists("/etc/ca-certificates.conf")) {
    ASSERT_TRUE(files::writeAtomic(scratch.file("ca-certificates.conf"), ""));
    binds.emplace_back(scratch.file("ca-certificates.conf"), "/etc/ca-certificates.conf");
  }
  if (files::isDir("/etc/ca-certificates/update.d")) {
    ASSERT_TRUE(files::mkdirAll(scratch.file("update.d")));
    binds.emplace_back(scratch.file("update.d"), "/etc/ca-certificates/update.d");
  }

  const int code = platform::testing::runWithPrivateMounts(binds, [&] {
        auto verify = [&] {
          auto out = process::run(Context::background(), "openssl",
                                  {"verify", "-CAfile", "/etc/ssl/certs/ca-certificates.crt", leaf});
          return out && out->success();
        };
        SystemStore store;
        if (verify()) return 10;  // trusted before the root was installed
        if (!store.Install(root->pem, root->fingerprint)) return 11;
        if (!verify()) return 12;
        if (!store.Remove(root->pem, root->fingerprint)) return 13;
        if (verify()) return 14;  // still trusted after removal
        return 0;
      });
  EXPECT_EQ(code, 0) << "10: trusted too early, 11: install failed, 12: not trusted after install, "
                        "13: removal failed, 14: still trusted after removal";
  EXPECT_FALSE(files::exists("/usr/local/share/ca-certificates/torvane")) << "the machine's own store was touched";
}

}  // namespace
}  // namespace torvane::trust
