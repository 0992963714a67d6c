#include "internal/trust/testcerts_testing.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>

#include "internal/base/digest.hpp"
#include "internal/base/files.hpp"
#include "internal/trust/manager.hpp"

// Made with the library rather than the openssl program, which a Windows machine (or Wine)
// does not have.
namespace torvane::trust::testing {
namespace {

template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION_free>>;
using Big = std::unique_ptr<BIGNUM, Freer<BN_free>>;

std::string bioText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

Result<TestCert> makeCert(const std::string& dir, const std::string& name, const std::vector<std::string>& extensions) {
  Key key(EVP_EC_gen("P-256"));
  Cert x(X509_new());
  Big serial(BN_new());
  if (!key || !x || !serial) return fail("make test certificate: out of memory");
  // A random serial, as openssl req -x509 gives, so that two certificates never share one.
  if (!BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) || !X509_set_version(x.get(), 2) ||
      !X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) ||
      !X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 24 * 3600) || !X509_set_pubkey(x.get(), key.get())) {
    return fail("make test certificate: fields");
  }
  X509_NAME* subject = X509_get_subject_name(x.get());
  if (!X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()),
                                  -1, -1, 0) ||
      !X509_set_issuer_name(x.get(), subject)) {
    return fail("make test certificate: name");
  }
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  for (const auto& e : extensions) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos) return failf("make test certificate: extension {} has no value", e);
    Ext ext(X509V3_EXT_nconf(nullptr, &ctx, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str()));
    if (!ext || !X509_add_ext(x.get(), ext.get(), -1)) return failf("make test certificate: extension {}", e);
  }
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return fail("make test certificate: sign");

  Bio certOut(BIO_new(BIO_s_mem()));
  Bio keyOut(BIO_new(BIO_s_mem()));
  if (!certOut || !keyOut || !PEM_write_bio_X509(certOut.get(), x.get()) ||
      !PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return fail("make test certificate: PEM");
  }
  TestCert c;
  c.certPath = files::joinPath(dir, name + ".pem");
  c.keyPath = files::joinPath(dir, name + ".key");
  c.pem = bioText(certOut.get());
  if (auto st = files::writeAtomic(c.certPath, c.pem); !st) return fail(st.error());
  if (auto st = files::writeAtomic(c.keyPath, bioText(keyOut.get())); !st) return fail(st.error());
  auto der = certificateDER(c.pem);
  if (!der) return fail(der.error());
  c.fingerprint = "sha256:" + digest::sha256Hex(std::span<const uint8_t>(*der));
  return c;
}

}  // namespace torvane::trust::testing
