#include "internal/trust/manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/trust/testcerts_testing.hpp"

namespace torvane::trust {
namespace {

using testing::TestCert;

// A store in memory that counts what was done to it and can be told to fail.
class MemoryStore final : public Platform {
 public:
  Status Install(const std::string& pem, const std::string&) override {
    ++installs;
    if (failInstall) return fail("store is read-only");
    roots.insert(pem);
    return ok();
  }
  Status Remove(const std::string& pem, const std::string&) override {
    ++removes;
    if (failRemove) return fail("store is busy");
    roots.erase(pem);
    return ok();
  }
  Result<bool> Verify(const std::string& pem, const std::string&) override { return roots.count(pem) > 0; }
  std::set<std::string> roots;
  int installs = 0;
  int removes = 0;
  bool failInstall = false;
  bool failRemove = false;
};

class TrustManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certDir = new files::TempDir();
    auto mk = [](const char* name, std::vector<std::string> ext = {"basicConstraints=critical,CA:TRUE"}) {
      auto c = testing::makeCert(certDir->path(), name, ext);
      EXPECT_TRUE(c) << (c ? "" : c.error().message());
      return new TestCert(c ? *c : TestCert{});
    };
    rootA = mk("rootA");
    rootB = mk("rootB");
    leaf = mk("leaf", {"basicConstraints=critical,CA:FALSE"});
    noConstraints = mk("noConstraints", {"keyUsage=digitalSignature"});
  }
  static void TearDownTestSuite() {
    for (TestCert* c : {rootA, rootB, leaf, noConstraints}) delete c;
    delete certDir;
    certDir = nullptr;
  }
  static inline files::TempDir* certDir;
  static inline TestCert* rootA;
  static inline TestCert* rootB;
  static inline TestCert* leaf;
  static inline TestCert* noConstraints;

  static TLSInspectionTrust trustOf(const TestCert& c, std::vector<TLSInspectionTrust> more = {}) {
    return TLSInspectionTrust{c.pem, c.fingerprint, 1, std::move(more)};
  }
  std::string statePath() const { return files::joinPath(stateDir.path(), kStateFileName); }
  std::vector<std::string> recordedFingerprints() const {
    auto data = files::readFile(statePath());
    if (!data) return {};
    auto j = json::parse(*data);
    std::vector<std::string> out;
    for (const auto& e : (*j)["certificates"]) out.push_back(e["fingerprint"].get<std::string>());
    return out;
  }

  files::TempDir stateDir;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  Manager mgr{stateDir.path(), store};
};

TEST_F(TrustManager, InstallsRecordsAndReappliesWithoutWriting) {
  ASSERT_TRUE(mgr.Apply(trustOf(*rootA)));
  EXPECT_EQ(store->roots.count(rootA->pem), 1u);
  EXPECT_EQ(recordedFingerprints(), std::vector<std::string>{rootA->fingerprint});
  struct stat st{};
  ASSERT_EQ(::stat(statePath().c_str(), &st), 0);
#ifndef _WIN32  // Windows keeps it owner-only by its access list, which the mode bits do not show
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the ownership record is owner-only";
#endif
  ASSERT_EQ(::stat(stateDir.path().c_str(), &st), 0);

  struct stat before{};
  ASSERT_EQ(::stat(statePath().c_str(), &before), 0);
  State again = mgr.ReconcileBundle(trustOf(*rootA), true);
  EXPECT_EQ(again.State, "active");
  EXPECT_EQ(again.Fingerprint, rootA->fingerprint);
  EXPECT_EQ(store->installs, 1);
  struct stat after{};
  ASSERT_EQ(::stat(statePath().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged bundle rewrites nothing";
}

TEST_F(TrustManager, RootDeletedBySomeoneElseIsInstalledAgain) {
  ASSERT_TRUE(mgr.Apply(trustOf(*rootA)));
  store->roots.clear();
  ASSERT_TRUE(mgr.Apply(trustOf(*rootA)));
  EXPECT_EQ(store->installs, 2);
  EXPECT_EQ(store->roots.count(rootA->pem), 1u);
}

TEST_F(TrustManager, RotationRetiresTheOldRoot) {
  ASSERT_TRUE(mgr.Apply(trustOf(*rootB, {trustOf(*rootA)})));
  EXPECT_EQ(store->roots.size(), 2u);
  ASSERT_TRUE(mgr.Apply(trustOf(*rootB)));
  EXPECT_EQ(store->roots, std::set<std::string>{rootB->pem});
  EXPECT_EQ(recordedFingerprints(), std::vector<std::string>{rootB->fingerprint});
}

TEST_F(TrustManager, BadRootsChangeNothing) {
  const std::string upperFP = " SHA256:" + text::toUpper(rootA->fingerprint.substr(7)) + " ";
  struct Case {
    const char* name;
    TLSInspectionTrust trust;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"wrong fingerprint", {rootA->pem, rootB->fingerprint, 1, {}},
       "tenant trust fingerprint mismatch: expected " + rootB->fingerprint + ", got " + rootA->fingerprint},
      {"empty fingerprint", {rootA->pem, "", 1, {}}, "tenant trust fingerprint mismatch: expected , got " + rootA->fingerprint},
      {"two certificates", {rootA->pem + rootB->pem, rootA->fingerprint, 1, {}},
       "tenant trust bundle must contain exactly one PEM certificate"},
      {"trailing text", {rootA->pem + "junk\n", rootA->fingerprint, 1, {}},
       "tenant trust bundle must contain exactly one PEM certificate"},
      {"private key", {rootA->pem + "-----BEGIN PRIVATE KEY-----\n", rootA->fingerprint, 1, {}},
       "tenant trust bundle must not contain private key material"},
      {"not a CA", {leaf->pem, leaf->fingerprint, 1, {}}, "tenant trust certificate is not a CA"},
      {"no basic constraints", {noConstraints->pem, noConstraints->fingerprint, 1, {}},
       "tenant trust certificate is not a CA"},
      {"bad further root", trustOf(*rootA, {{rootB->pem, rootA->fingerprint, 2, {}}}),
       "tenant trust fingerprint mismatch: expected " + rootA->fingerprint + ", got " + rootB->fingerprint},
      {"upper case and blanks", {rootA->pem, upperFP, 1, {}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto freshStore = std::make_shared<MemoryStore>();
    Manager m(stateDir.path(), freshStore);
    State st = m.ReconcileBundle(c.trust, true);
    if (c.error.empty()) {
      EXPECT_EQ(st.State, "active");
      EXPECT_EQ(st.Fingerprint, rootA->fingerprint) << "the computed form is reported";
      ASSERT_TRUE(m.Clear());
      continue;
    }
    EXPECT_EQ(st.State, "error");
    EXPECT_EQ(st.Error, c.error);
    EXPECT_EQ(freshStore->installs, 0);
    EXPECT_FALSE(files::exists(statePath()));
  }
}

TEST_F(TrustManager, OwnershipIsRecordedBeforeInstallSoAFailedInstallIsCleared) {
  store->failInstall = true;
  State st = mgr.ReconcileBundle(trustOf(*rootA), true);
  EXPECT_EQ(st.State, "error");
  EXPECT_EQ(st.Error, "install tenant trust root: store is read-only");
  EXPECT_EQ(recordedFingerprints(), std::vector<std::string>{rootA->fingerprint});
  ASSERT_TRUE(mgr.Clear());
  EXPECT_EQ(store->removes, 0) << "an absent root is dropped, not removed";
  EXPECT_FALSE(files::exists(statePath()));
}

TEST_F(TrustManager, FailedRemovalKeepsTheRootOwned) {
  ASSERT_TRUE(mgr.Apply(trustOf(*rootA)));
  store->failRemove = true;
  State st = mgr.ReconcileBundle(trustOf(*rootB), true);
  EXPECT_EQ(st.State, "error");
  EXPECT_EQ(st.Error, "remove previous tenant trust root: store is busy");
  EXPECT_EQ(recordedFingerprints(), (std::vector<std::string>{rootB->fingerprint, rootA->fingerprint}));
  auto cleared = mgr.Clear();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message(), "remove tenant trust root: store is busy");
  EXPECT_TRUE(files::exists(statePath())) << "a failed clear is retried later";
  store->failRemove = false;
  ASSERT_TRUE(mgr.Clear());
  EXPECT_TRUE(store->roots.empty());
}

TEST_F(TrustManager, RevertAndClear) {
  ASSERT_TRUE(mgr.Revert(rootA->fingerprint)) << "no record";
  ASSERT_TRUE(mgr.Clear()) << "no record";
  EXPECT_EQ(store->removes, 0);
  ASSERT_TRUE(mgr.Apply(trustOf(*rootB, {trustOf(*rootA)})));
  ASSERT_TRUE(mgr.Revert("sha256:0000")) << "not recorded";
  EXPECT_EQ(store->roots.size(), 2u);
  ASSERT_TRUE(mgr.Revert(text::toUpper(rootA->fingerprint)));
  EXPECT_EQ(store->roots, std::set<std::string>{rootB->pem});
  ASSERT_TRUE(mgr.Revert(rootB->fingerprint));
  EXPECT_TRUE(store->roots.empty());
  EXPECT_FALSE(files::exists(statePath())) << "the last root's revert deletes the record";
}

TEST_F(TrustManager, RecordFormsAndDamage) {
  // The older single-root form names one owned root.
  store->roots.insert(rootA->pem);
  json::Json old = {{"fingerprint", rootA->fingerprint}, {"certificate", rootA->pem}};
  ASSERT_TRUE(files::writeAtomic(statePath(), json::marshal(old)));
  ASSERT_TRUE(mgr.Apply(trustOf(*rootB)));
  EXPECT_TRUE(store->roots.count(rootA->pem) == 0);
  EXPECT_EQ(recordedFingerprints(), std::vector<std::string>{rootB->fingerprint});

  // An external root is never removed, but forgotten.
  store->roots.insert(rootA->pem);
  json::Json ext = {{"certificates", json::Json::array({{{"fingerprint", rootA->fingerprint},
                                                          {"certificate", rootA->pem},
                                                          {"external", true}}})}};
  ASSERT_TRUE(files::writeAtomic(statePath(), json::marshal(ext)));
  ASSERT_TRUE(mgr.Clear());
  EXPECT_EQ(store->roots.count(rootA->pem), 1u);

  // A damaged record blocks Clear and Revert, not Apply.
  ASSERT_TRUE(files::writeAtomic(statePath(), "{not json"));
  EXPECT_FALSE(mgr.Clear());
  EXPECT_FALSE(mgr.Revert(rootA->fingerprint));
  ASSERT_TRUE(mgr.Apply(trustOf(*rootB)));
  EXPECT_EQ(recordedFingerprints(), std::vector<std::string>{rootB->fingerprint});
}

TEST_F(TrustManager, DisabledAndUnavailable) {
  ASSERT_TRUE(mgr.Apply(trustOf(*rootA)));
  EXPECT_EQ(mgr.ReconcileBundle({}, false).State, "disabled");
  EXPECT_TRUE(store->roots.empty());

  Manager noStore(stateDir.path(), nullptr);
  auto st = noStore.Apply(trustOf(*rootA));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrTLSInspectionTrustUnsupported));
  EXPECT_TRUE(noStore.Clear());
}

}  // namespace
}  // namespace torvane::trust
