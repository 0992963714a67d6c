#include "internal/trust/system_store.hpp"

#include <gtest/gtest.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/process.hpp"
#include "internal/base/testing.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/mountns_testing.hpp"
#include "internal/trust/testcerts_testing.hpp"

namespace torvane::trust {
namespace {

using namespace std::chrono_literals;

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
  static void TearDownTestSuite() {
    delete root;
    delete mailOnly;
    delete certDir;
    certDir = nullptr;
  }
  static inline files::TempDir* certDir;
  static inline testing::TestCert* root;
  static inline testing::TestCert* mailOnly;

  SystemStoreOptions opts(const std::string& updater = "true") {
    return {files::joinPath(dir.path(), "torvane"), updater, {}, dir.file("bundle.crt"), {}};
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

// The updater runs on the store's own task: a change edits the bundle at once and never
// waits for a run, and the changes made while one runs are folded into a single next run.
TEST_F(SystemTrustStore, ChangesEditTheBundleAtOnceAndFoldIntoOneMoreRun) {
  const std::string runs = dir.file("runs"), release = dir.file("release");
  ASSERT_TRUE(files::writeAtomic(dir.file("bundle.crt"), "-----BEGIN CERTIFICATE-----\nOTHER\n-----END CERTIFICATE-----\n"));
  // Each run notes its start, then waits (at most 20 s) for the test's word.
  const std::string updater = dir.file("updater");
  ASSERT_TRUE(files::writeAtomic(updater,
                                 "#!/bin/sh\necho start >> '" + runs + "'\ni=0\nwhile [ ! -e '" + release +
                                     "' ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done\necho end >> '" + runs + "'\n",
                                 {.mode = 0755}));
  SystemStore store(opts(updater));
  auto bundleHolds = [&] { return files::readFile(dir.file("bundle.crt")).value_or("").find(root->pem.substr(28 + 65 * 2, 64)) != std::string::npos; };
  auto runLines = [&] { return files::readFile(runs).value_or(""); };

  ASSERT_TRUE(store.Install(root->pem, root->fingerprint));
  EXPECT_TRUE(bundleHolds()) << "the bundle holds the root before any run";
  ASSERT_TRUE(torvane::testing::eventually([&] { return runLines() == "start\n"; }, 10s)) << runLines();
  ASSERT_TRUE(store.Remove(root->pem, root->fingerprint));
  EXPECT_FALSE(bundleHolds()) << "the bundle lost the root while the run still goes";
  EXPECT_TRUE(files::readFile(dir.file("bundle.crt")).value_or("").starts_with("-----BEGIN CERTIFICATE-----\nOTHER\n"));
  ASSERT_TRUE(store.Install(root->pem, root->fingerprint));
  EXPECT_EQ(runLines(), "start\n") << "no change waited for the run";

  ASSERT_TRUE(files::writeAtomic(release, ""));
  ASSERT_TRUE(store.waitUpdated(30s));
  EXPECT_EQ(runLines(), "start\nend\nstart\nend\n") << "three changes during a run make one more run";
  EXPECT_TRUE(bundleHolds());
  EXPECT_TRUE(*store.Verify(root->pem, root->fingerprint));
}

TEST_F(SystemTrustStore, AFailedRunIsToldAndTheEditStays) {
  SystemStoreOptions o = opts("false");
  ASSERT_TRUE(files::writeAtomic(o.bundle, ""));
  Mutex mu;
  std::vector<std::string> told;
  o.onUpdaterError = [&](const Error& e) {
    MutexLock lock(mu);
    told.push_back(e.message());
  };
  SystemStore store(std::move(o));
  ASSERT_TRUE(store.Install(root->pem, root->fingerprint));
  ASSERT_TRUE(store.waitUpdated(30s));
  MutexLock lock(mu);
  EXPECT_EQ(told, std::vector<std::string>{"false: exit status 1"});
  EXPECT_TRUE(*store.Verify(root->pem, root->fingerprint));
}

// An updater cut short as the store goes (the agent stopping) leaves no scratch file behind:
// it runs with a scratch folder of its own, which goes with the run.
TEST_F(SystemTrustStore, AnUpdaterCutShortLeavesNoScratchFile) {
  const std::string scratch = dir.file("tmp"), started = dir.file("started");
  ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
  torvane::testing::ScopedEnv tmp("TMPDIR", scratch);
  const std::string updater = dir.file("updater");
  ASSERT_TRUE(files::writeAtomic(updater,
                                 "#!/bin/sh\nmktemp -p \"${TMPDIR:-/tmp}\" ca-certificates.tmp.XXXXXX > '" + started +
                                     "'\nexec sleep 20\n",
                                 {.mode = 0755}));
  {
    SystemStore store(opts(updater));
    ASSERT_TRUE(store.Install(root->pem, root->fingerprint));
    ASSERT_TRUE(torvane::testing::eventually([&] { return !files::readFile(started).value_or("").empty(); }, 10s))
        << "the updater never ran";
  }
  const std::string made(text::trimSpace(files::readFile(started).value_or("")));
  EXPECT_FALSE(files::exists(made)) << made;
  for (const auto& entry : std::filesystem::directory_iterator(scratch)) ADD_FAILURE() << "left behind: " << entry.path();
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
        // No bundle existed yet: the updater's run makes it.
        if (!store.waitUpdated(std::chrono::minutes(2)) || !verify()) return 12;
        if (!store.Remove(root->pem, root->fingerprint)) return 13;
        if (verify()) return 14;  // still trusted after removal
        if (!store.waitUpdated(std::chrono::minutes(2)) || verify()) return 15;
        return 0;
      });
  EXPECT_EQ(code, 0) << "10: trusted too early, 11: install failed, 12: not trusted after install, "
                        "13: removal failed, 14: still trusted after removal, 15: trusted again after the updater's run";
  EXPECT_FALSE(files::exists("/usr/local/share/ca-certificates/torvane")) << "the machine's own store was touched";
}

}  // namespace
}  // namespace torvane::trust
