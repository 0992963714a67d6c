#include "internal/trust/certstore_windows.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "internal/base/win32_windows.hpp"
#include "internal/trust/manager.hpp"
#include "internal/trust/wintestcerts_windows.hpp"

namespace torvane::trust::wincertstore {
namespace {

std::vector<uint8_t> der(std::string_view pem) {
  auto d = certificateDER(std::string(pem));
  EXPECT_TRUE(d) << (d ? "" : d.error().message());
  return d ? *d : std::vector<uint8_t>{};
}

// A store of the test's own in the current user's location: no administrator needed, and
// neither the Root store nor any other store of the machine is touched.
class CertStore : public ::testing::Test {
 protected:
  void SetUp() override {
    name = fmt::format("TorvaneTest-{}", ::GetCurrentProcessId());
    const std::wstring w = win32::widen(name);
    HCERTSTORE h = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, w.c_str());
    ASSERT_NE(h, nullptr) << "create the test store: " << ::GetLastError();
    ::CertCloseStore(h, 0);
  }
  void TearDown() override {
    const std::wstring w = win32::widen(name);
    ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_DELETE_FLAG,
                    w.c_str());
  }
  std::string name;
  const std::vector<uint8_t> one = der(testing::kRootOnePEM);
  const std::vector<uint8_t> two = der(testing::kRootTwoPEM);
};

TEST(CertStoreLocation, PrintsItsName) {
  const std::vector<std::pair<Location, std::string>> cases = {
      {Location::CurrentUser, "CurrentUser"},
      {Location::LocalMachine, "LocalMachine"},
      {static_cast<Location>(0x30000), "Location(0x30000)"},
  };
  for (const auto& [loc, want] : cases) EXPECT_EQ(String(loc), want);
  EXPECT_EQ(static_cast<uint32_t>(Location::CurrentUser), static_cast<uint32_t>(CERT_SYSTEM_STORE_CURRENT_USER));
  EXPECT_EQ(static_cast<uint32_t>(Location::LocalMachine), static_cast<uint32_t>(CERT_SYSTEM_STORE_LOCAL_MACHINE));
}

TEST_F(CertStore, AddContainsDelete) {
  auto has = Contains(Location::CurrentUser, name, one);
  ASSERT_TRUE(has) << has.error().message();
  EXPECT_FALSE(*has);
  ASSERT_TRUE(Add(Location::CurrentUser, name, one));
  ASSERT_TRUE(Add(Location::CurrentUser, name, one)) << "adding again replaces the copy";
  EXPECT_TRUE(*Contains(Location::CurrentUser, name, one));
  EXPECT_FALSE(*Contains(Location::CurrentUser, name, two)) << "only the certificate added is there";
  auto deleted = Delete(Location::CurrentUser, name, one);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(*Contains(Location::CurrentUser, name, one));
  deleted = Delete(Location::CurrentUser, name, one);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_FALSE(*deleted) << "deleting an absent certificate deletes nothing, without error";
}

TEST_F(CertStore, DeleteTakesOnlyTheSameCertificate) {
  ASSERT_TRUE(Add(Location::CurrentUser, name, one));
  ASSERT_TRUE(Add(Location::CurrentUser, name, two));
  EXPECT_TRUE(*Delete(Location::CurrentUser, name, two));
  EXPECT_TRUE(*Contains(Location::CurrentUser, name, one));
  EXPECT_FALSE(*Contains(Location::CurrentUser, name, two));
}

TEST_F(CertStore, BadInputFailsWithItsOwnText) {
  auto empty = Add(Location::CurrentUser, "No Such Store At All", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty certificate") << "checked before any store is opened";
  const std::vector<uint8_t> junk = {0x30, 0x03, 0x02, 0x01, 0x05};
  auto st = Add(Location::CurrentUser, name, junk);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("parse certificate for CurrentUser store: ", 0), 0u) << st.error().message();
}

TEST(CertStoreMissing, HoldsNothingAndTakesNothing) {
  const std::string missing = fmt::format("TorvaneNoSuchStore-{}", ::GetCurrentProcessId());
  const auto cert = der(testing::kRootOnePEM);
  auto has = Contains(Location::CurrentUser, missing, cert);
  ASSERT_TRUE(has) << has.error().message();
  EXPECT_FALSE(*has);
  auto deleted = Delete(Location::CurrentUser, missing, cert);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_FALSE(*deleted);
  auto st = Add(Location::CurrentUser, missing, cert);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind(fmt::format("open CurrentUser\\{} certificate store: ", missing), 0), 0u)
      << st.error().message();
}

}  // namespace
}  // namespace torvane::trust::wincertstore
