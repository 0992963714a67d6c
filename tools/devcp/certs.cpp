// devcp's certificate chain: made with OpenSSL directly, so that nothing of the agent's own
// code decides what the server presents.
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "internal/base/digest.hpp"
#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "tools/devcp/devcp.hpp"

namespace torvane::devcp {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

KeyPtr newKey() { return KeyPtr(EVP_EC_gen("P-256")); }

bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Result<CertPtr> makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                         const std::vector<std::pair<int, std::string>>& exts) {
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("devcp"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : exts) {
    if (!addExt(cert.get(), signer, nid, value)) return failf("devcp: certificate extension {}", value);
  }
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
    return fail("devcp: sign certificate");
  }
  return cert;
}

std::string certPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string keyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string pinOf(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  const digest::Sha256 hash = digest::sha256(std::span<const uint8_t>(der, static_cast<size_t>(len)));
  OPENSSL_free(der);
  return "sha256/" + text::base64Encode(std::span<const uint8_t>(hash));
}

}  // namespace

Result<std::string> pinOfPEM(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return fail("devcp: not a PEM certificate");
  return pinOf(cert.get());
}

Result<CertChain> generateChain(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) {
  KeyPtr rootKey = newKey(), interKey = newKey(), leafKey = newKey();
  if (!rootKey || !interKey || !leafKey) return fail("devcp: generate keys");
  auto root = makeCert("devcp root CA", rootKey.get(), nullptr, nullptr,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
  if (!root) return fail(root.error());
  auto inter = makeCert("devcp intermediate CA", interKey.get(), root->get(), rootKey.get(),
                        {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"},
                         {NID_authority_key_identifier, "keyid:always"}});
  if (!inter) return fail(inter.error());
  std::string san;
  for (const auto& n : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  std::vector<std::pair<int, std::string>> leafExts = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                       {NID_key_usage, "critical,digitalSignature"},
                                                       {NID_ext_key_usage, "serverAuth"},
                                                       {NID_subject_key_identifier, "hash"},
                                                       {NID_authority_key_identifier, "keyid:always"}};
  if (!san.empty()) leafExts.emplace_back(NID_subject_alt_name, san);
  auto leaf = makeCert(dnsNames.empty() ? "devcp" : dnsNames.front(), leafKey.get(), inter->get(), interKey.get(),
                       leafExts);
  if (!leaf) return fail(leaf.error());
  CertChain c;
  c.rootPEM = certPEM(root->get());
  c.intermediatePEM = certPEM(inter->get());
  c.leafPEM = certPEM(leaf->get());
  c.leafKeyPEM = keyPEM(leafKey.get());
  c.rootPin = pinOf(root->get());
  c.intermediatePin = pinOf(inter->get());
  c.leafPin = pinOf(leaf->get());
  return c;
}

Result<InspectionCA> generateInspectionCA(const std::string& commonName) {
  KeyPtr key = newKey();
  if (!key) return fail("devcp: generate keys");
  auto ca = makeCert(commonName, key.get(), nullptr, nullptr,
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}});
  if (!ca) return fail(ca.error());
  unsigned char* der = nullptr;
  const int len = i2d_X509(ca->get(), &der);
  if (len <= 0) return fail("devcp: encode inspection CA");
  const std::string hex = digest::sha256Hex(std::span<const uint8_t>(der, static_cast<size_t>(len)));
  OPENSSL_free(der);
  return InspectionCA{certPEM(ca->get()), keyPEM(key.get()), "sha256:" + hex};
}

Result<CertChain> loadChain(const std::string& dir) {
  CertChain c;
  for (auto [name, out] : {std::pair{"root.pem", &c.rootPEM}, std::pair{"intermediate.pem", &c.intermediatePEM},
                           std::pair{"leaf.pem", &c.leafPEM}, std::pair{"leaf.key", &c.leafKeyPEM}}) {
    auto data = files::readFile(files::joinPath(dir, name), 1 << 20);
    if (!data) return fail(wrap("devcp: load chain", data.error()));
    *out = std::move(*data);
  }
  for (auto [pem, pin] : {std::pair{&c.rootPEM, &c.rootPin}, std::pair{&c.intermediatePEM, &c.intermediatePin},
                          std::pair{&c.leafPEM, &c.leafPin}}) {
    auto p = pinOfPEM(*pem);
    if (!p) return fail(p.error());
    *pin = std::move(*p);
  }
  return c;
}

Status saveChain(const CertChain& c, const std::string& dir) {
  if (auto st = files::mkdirAll(dir, 0700); !st) return st;
  for (auto [name, data, mode] :
       {std::tuple{"root.pem", &c.rootPEM, 0644}, std::tuple{"intermediate.pem", &c.intermediatePEM, 0644},
        std::tuple{"leaf.pem", &c.leafPEM, 0644}, std::tuple{"leaf.key", &c.leafKeyPEM, 0600}}) {
    files::WriteOptions o;
    o.mode = static_cast<mode_t>(mode);
    if (auto st = files::writeAtomic(files::joinPath(dir, name), *data, o); !st) return st;
  }
  return ok();
}

}  // namespace torvane::devcp
