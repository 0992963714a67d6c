#include "internal/api/records_trust_validation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace torvane::api {
namespace {

// 2030-01-01T00:00:00Z
constexpr time_t kNow = 1893456000;
constexpr time_t kDay = 86400;
const TimePoint kNowTP = std::chrono::system_clock::from_time_t(kNow);

struct CertOptions {
  std::string cn = "Inspection Root";
  time_t notBefore = kNow - 365 * kDay;
  time_t notAfter = kNow + 365 * kDay;
  const char* basicConstraints = "critical,CA:TRUE";  // nullptr: no extension
};

struct Cert {
  std::string pem;
  std::string fingerprint;  // "sha256:" + lower-case hex of the DER
};

EVP_PKEY* testKey() {
  static EVP_PKEY* key = EVP_EC_gen("P-256");
  return key;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

Cert makeCert(const CertOptions& o) {
  static long serial = 1;
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  ASN1_TIME_set(X509_getm_notBefore(x.get()), o.notBefore);
  ASN1_TIME_set(X509_getm_notAfter(x.get()), o.notAfter);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(o.cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), testKey());
  if (o.basicConstraints != nullptr) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, o.basicConstraints);
    EXPECT_NE(ext, nullptr);
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  EXPECT_GT(X509_sign(x.get(), testKey(), EVP_sha256()), 0);

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), x.get());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(x.get(), EVP_sha256(), md, &n);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return Cert{bioText(bio.get()), "sha256:" + hex};
}

std::string keyPEM() {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), testKey(), nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio.get());
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class TrustValidation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = new Cert(makeCert({}));
    root2 = new Cert(makeCert({.cn = "Next Root"}));
    leaf = new Cert(makeCert({.cn = "leaf", .basicConstraints = "CA:FALSE"}));
    noConstraints = new Cert(makeCert({.cn = "no constraints", .basicConstraints = nullptr}));
    expired = new Cert(makeCert({.cn = "expired", .notAfter = kNow - kDay}));
    expiresNow = new Cert(makeCert({.cn = "expires now", .notAfter = kNow}));
    notYetValid = new Cert(makeCert({.cn = "future", .notBefore = kNow + kDay, .notAfter = kNow + 2 * kDay}));
  }
  static inline Cert* root;
  static inline Cert* root2;
  static inline Cert* leaf;
  static inline Cert* noConstraints;
  static inline Cert* expired;
  static inline Cert* expiresNow;
  static inline Cert* notYetValid;

  static WebProxyConfig active(const Cert& c, std::string mode = "selective", std::string state = "active") {
    WebProxyConfig w;
    w.Enabled = true;
    w.TLSInspectionMode = std::move(mode);
    w.TLSInspectionTrustState = std::move(state);
    w.TLSInspectionCA = c.pem;
    w.TLSInspectionCAFingerprint = c.fingerprint;
    w.TLSInspectionCAGeneration = 1;
    return w;
  }
  static WebProxyConfig withPending(WebProxyConfig w, const Cert& c) {
    w.TLSInspectionPendingCA = c.pem;
    w.TLSInspectionPendingCAFingerprint = c.fingerprint;
    w.TLSInspectionPendingCAGeneration = w.TLSInspectionCAGeneration + 1;
    return w;
  }
};

TEST_F(TrustValidation, NoWebProxySection) { EXPECT_TRUE(ValidateTLSInspectionTrust(nullptr, kNowTP)); }

TEST_F(TrustValidation, Table) {
  struct Case {
    std::string name;
    std::function<WebProxyConfig()> proxy;
    std::string wantError;  // empty: valid
    TimePoint now = kNowTP;
  };
  const std::string garbage = "not a certificate";
  const std::vector<Case> cases = {
      // States and modes.
      {"unknown state", [] { return active(*root, "selective", "bogus"); },
       R"(unsupported TLS inspection trust state "bogus")"},
      {"revoked cannot inspect", [] { return active(*root, "selective", "revoked"); },
       R"(TLS inspection trust state "revoked" cannot serve inspection mode "selective")"},
      {"unconfigured cannot inspect", [] { return active(*root, "all_except_list", "unconfigured"); },
       R"(TLS inspection trust state "unconfigured" cannot serve inspection mode "all_except_list")"},
      {"revoked with inspection off skips invalid material",
       [&] {
         WebProxyConfig w = active(*leaf, "off", "revoked");
         w.TLSInspectionCA = garbage;
         w.TLSInspectionPendingCA = keyPEM();
         return w;
       },
       ""},
      {"unconfigured with empty mode", [&] { return active(*expired, "", "unconfigured"); }, ""},
      {"nothing published, nothing asked", [] { return WebProxyConfig{}; }, ""},
      {"nothing published, blank certificate",
       [] {
         WebProxyConfig w;
         w.TLSInspectionCA = " \n\t";
         return w;
       },
       ""},
      {"inspection without certificate",
       [] {
         WebProxyConfig w;
         w.TLSInspectionMode = "selective";
         return w;
       },
       "TLS inspection trust certificate is required"},
      {"unknown mode while pending", [] { return active(*root, "everything", "pending"); },
       R"(unsupported TLS inspection mode "everything")"},
      {"unknown mode without state",
       [] {
         WebProxyConfig w;
         w.TLSInspectionMode = "bogus";
         return w;
       },
       R"(unsupported TLS inspection mode "bogus")"},
      {"active with inspection off checks pending alone",
       [] {
         WebProxyConfig w = withPending(active(*root, "off"), *root2);
         w.TLSInspectionCA = "";
         return w;
       },
       ""},
      {"pending alone is still checked",
       [] {
         WebProxyConfig w = withPending(active(*root, ""), *expired);
         w.TLSInspectionCA = "  ";
         return w;
       },
       "pending TLS inspection trust certificate is expired"},
      {"pending alone does not serve inspection",
       [] {
         WebProxyConfig w = withPending(active(*root, "selective"), *root2);
         w.TLSInspectionCA = "";
         return w;
       },
       "TLS inspection trust certificate is required"},
      {"active root", [] { return active(*root); }, ""},
      {"active root with empty state and mode all_except_list", [] { return active(*root, "all_except_list", ""); },
       ""},

      // Fingerprints and generations.
      {"fingerprint upper-case with blanks",
       [] {
         WebProxyConfig w = active(*root);
         w.TLSInspectionCAFingerprint = "  " + upper(root->fingerprint.substr(7)).insert(0, "sha256:") + "\n";
         return w;
       },
       ""},
      {"prefix in capitals",
       [] {
         WebProxyConfig w = active(*root);
         w.TLSInspectionCAFingerprint = upper(root->fingerprint);
         return w;
       },
       ""},
      {"fingerprint of another root",
       [] {
         WebProxyConfig w = active(*root);
         w.TLSInspectionCAFingerprint = root2->fingerprint;
         return w;
       },
       "active TLS inspection trust fingerprint mismatch: got " + root->fingerprint + ", want " + root2->fingerprint},
      {"fingerprint missing",
       [] {
         WebProxyConfig w = active(*root);
         w.TLSInspectionCAFingerprint = "";
         return w;
       },
       "active TLS inspection trust fingerprint mismatch: got " + root->fingerprint + ", want "},
      {"generation zero",
       [] {
         WebProxyConfig w = active(*root);
         w.TLSInspectionCAGeneration = 0;
         return w;
       },
       "active TLS inspection trust generation must be positive"},
      {"generation negative",
       [] {
         WebProxyConfig w = active(*root);
         w.TLSInspectionCAGeneration = -4;
         return w;
       },
       "active TLS inspection trust generation must be positive"},

      // The PEM bundle.
      {"two certificates",
       [] {
         WebProxyConfig w = active(*root);
         w.TLSInspectionCA = root->pem + root2->pem;
         return w;
       },
       "active TLS inspection trust bundle must contain exactly one PEM certificate"},
      {"certificate then key",
       [] {
         WebProxyConfig w = active(*root);
         w.TLSInspectionCA = root->pem + keyPEM();
         return w;
       },
       "active TLS inspection trust bundle contains private key material"},
      {"key then certificate",
       [] {
         WebProxyConfig w = active(*root);
         w.TLSInspectionCA = keyPEM() + root->pem;
         return w;
       },
       "active TLS inspection trust bundle contains private key material"},
      {"not PEM",
       [&] {
         WebProxyConfig w = active(*root);
         w.TLSInspectionCA = garbage;
         return w;
       },
       "active TLS inspection trust bundle must contain exactly one PEM certificate"},
      {"wrong block type",
       [] {
         WebProxyConfig w = active(*root);
         w.TLSInspectionCA = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
         return w;
       },
       "active TLS inspection trust bundle must contain exactly one PEM certificate"},
      {"unterminated block",
       [] {
         WebProxyConfig w = active(*root);
         w.TLSInspectionCA = root->pem.substr(0, root->pem.size() - 10);
         return w;
       },
       "active TLS inspection trust bundle must contain exactly one PEM certificate"},
      {"trailing blank lines and CRLF line ends",
       [] {
         WebProxyConfig w = active(*root);
         w.TLSInspectionCA = crlf(root->pem) + "\r\n  \n";
         return w;
       },
       ""},
      {"text after the certificate",
       [] {
         WebProxyConfig w = active(*root);
         w.TLSInspectionCA = root->pem + "trailer\n";
         return w;
       },
       "active TLS inspection trust bundle must contain exactly one PEM certificate"},
      {"certificate block holding no certificate",
       [] {
         WebProxyConfig w = active(*root);
         w.TLSInspectionCA = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
         return w;
       },
       "parse active TLS inspection trust certificate: x509: malformed certificate"},

      // The certificate itself.
      {"leaf certificate", [] { return active(*leaf); }, "active TLS inspection trust certificate is not a valid CA"},
      {"no basic constraints", [] { return active(*noConstraints); },
       "active TLS inspection trust certificate is not a valid CA"},
      {"expired", [] { return active(*expired); }, "active TLS inspection trust certificate is expired"},
      {"expires exactly now", [] { return active(*expiresNow); }, "active TLS inspection trust certificate is expired"},
      {"expires just after now", [] { return active(*expiresNow); }, "", kNowTP - std::chrono::milliseconds(500)},
      {"not yet valid", [] { return active(*notYetValid); }, ""},

      // Rotation.
      {"active and pending roots", [] { return withPending(active(*root), *root2); }, ""},
      {"same root twice", [] { return withPending(active(*root), *root); },
       "active and pending TLS inspection trust roots must differ"},
      {"same root twice, fingerprints written differently",
       [] {
         WebProxyConfig w = withPending(active(*root), *root);
         w.TLSInspectionPendingCAFingerprint = " " + upper(root->fingerprint);
         return w;
       },
       "active and pending TLS inspection trust roots must differ"},
      {"invalid pending root", [] { return withPending(active(*root), *leaf); },
       "pending TLS inspection trust certificate is not a valid CA"},
      {"pending generation zero",
       [] {
         WebProxyConfig w = withPending(active(*root), *root2);
         w.TLSInspectionPendingCAGeneration = 0;
         return w;
       },
       "pending TLS inspection trust generation must be positive"},
      {"invalid active root reported first", [] { return withPending(active(*expired), *leaf); },
       "active TLS inspection trust certificate is expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebProxyConfig proxy = c.proxy();
    Status got = ValidateTLSInspectionTrust(&proxy, c.now);
    if (c.wantError.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      if (c.wantError.starts_with("parse ")) {
        EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.wantError));
      } else {
        EXPECT_EQ(got.error().message(), c.wantError);
      }
    }
  }
}

TEST_F(TrustValidation, MaterialTextBeforeTheBlockIsIgnored) {
  // As for any PEM reader: explanatory text ahead of the block is not part of the bundle.
  EXPECT_TRUE(validateTrustMaterial("Issuer: Example\n" + root->pem, root->fingerprint, 1, kNowTP, "active"));
}

}  // namespace
}  // namespace torvane::api
