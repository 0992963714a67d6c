#include "internal/trust/system_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/files.hpp"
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
    return {files::joinPath(dir.path(), "torvane"), updater, {}};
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
