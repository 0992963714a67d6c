#include "internal/trust/system_store.hpp"

#include <utility>

#include <openssl/x509v3.h>

#include "internal/api/records_trust_validation.hpp"
#include "internal/base/context.hpp"
#include "internal/base/digest.hpp"
#include "internal/base/files.hpp"
#include "internal/base/text.hpp"

namespace torvane::trust {
namespace {

// The store's files are PEM written from the DER bytes, so that nothing that came with the
// received text (comments, trailing blanks) ends up in the system bundle.
std::string pemOf(const std::vector<uint8_t>& der) {
  const std::string b64 = text::base64Encode(std::span<const uint8_t>(der));
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += "-----END CERTIFICATE-----\n";
  return out;
}

}  // namespace

Result<std::string> SystemStore::pathFor(const std::string& certPEM) const {
  auto der = certificateDER(certPEM);
  if (!der) return fail(Error("invalid tenant trust certificate", der.error()));
  return files::joinPath(opts_.folder, digest::sha256Hex(std::span<const uint8_t>(*der)) + ".crt");
}

Status SystemStore::editBundle(const std::string& pem, bool add) {
  MutexLock lock(bundleMu_);
  auto bundle = files::readFile(opts_.bundle);
  if (!bundle) {
    // No bundle yet: the updater makes it, from the folder.
    if (bundle.error().is(ErrNotExist)) return ok();
    return fail(bundle.error());
  }
  std::string kept = *bundle;
  bool changed = false;
  if (add) {
    if (kept.find(pem) != std::string::npos) return ok();
    if (!kept.empty() && kept.back() != '\n') kept.push_back('\n');
    kept += pem;
    changed = true;
  } else {
    // The updater copies each file verbatim, so the root's own text is what to look for.
    for (size_t at = kept.find(pem); at != std::string::npos; at = kept.find(pem)) {
      kept.erase(at, pem.size());
      changed = true;
    }
  }
  if (!changed) return ok();
  files::WriteOptions wo;
  wo.mode = 0644;
  return files::writeAtomic(opts_.bundle, kept, wo);
}

Status SystemStore::Install(const std::string& certPEM, const std::string&) {
  auto der = certificateDER(certPEM);
  if (!der) return fail("install system tenant trust root: invalid tenant trust certificate");
  auto cert = api::parseCertificate(*der);
  if (!cert) return fail(wrap("install system tenant trust root", cert.error()));
  // A root whose key usage or extended key usage rules out signing
  // TLS server certificates is refused rather than trusted for purposes it was not given.
  if (X509_check_purpose(cert->get(), X509_PURPOSE_SSL_SERVER, 1) != 1) {
    return fail("install system tenant trust root: certificate is not a CA for TLS server authentication");
  }
  auto path = pathFor(certPEM);
  if (!path) return fail(path.error());
  if (auto st = files::mkdirAll(opts_.folder, 0755); !st) return fail(wrap("install system tenant trust root", st.error()));
  files::WriteOptions wo;
  wo.mode = 0644;  // the system bundle is world-readable; certificates are public
  const std::string pem = pemOf(*der);
  if (auto st = files::writeAtomic(*path, pem, wo); !st) {
    return fail(wrap("install system tenant trust root", st.error()));
  }
  if (auto st = editBundle(pem, true); !st) {
    // A root the bundle does not hold is not installed: leave no file that says otherwise.
    (void)files::remove(*path);
    return fail(wrap("install system tenant trust root", st.error()));
  }
  requestUpdate();
  return ok();
}

Status SystemStore::Remove(const std::string& certPEM, const std::string&) {
  auto der = certificateDER(certPEM);
  if (!der) return fail("remove system tenant trust root: invalid tenant trust certificate");
  auto path = pathFor(certPEM);
  if (!path) return fail(wrap("remove system tenant trust root", path.error()));
  if (files::exists(*path)) {
    if (auto st = files::remove(*path); !st) return fail(wrap("remove system tenant trust root", st.error()));
  }
  // Also when the file was gone already: an interrupted removal may have left the bundle's
  // copy behind.
  if (auto st = editBundle(pemOf(*der), false); !st) return fail(wrap("remove system tenant trust root", st.error()));
  requestUpdate();
  return ok();
}

Result<bool> SystemStore::Verify(const std::string& certPEM, const std::string&) {
  auto der = certificateDER(certPEM);
  if (!der) return fail("inspect system tenant trust root: invalid tenant trust certificate");
  auto path = pathFor(certPEM);
  if (!path) return fail(path.error());
  auto data = files::readFile(*path, 1u << 20);
  if (!data) {
    if (data.error().is(ErrNotExist)) return false;
    return fail(wrap("inspect system tenant trust root", data.error()));
  }
  // Only the byte-identical certificate counts as present.
  auto storedDER = certificateDER(*data);
  return storedDER && *storedDER == *der;
}

}  // namespace torvane::trust
