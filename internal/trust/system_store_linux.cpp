#include "internal/trust/system_store.hpp"

#include <utility>

#include <openssl/x509v3.h>

#include "internal/api/records_trust_validation.hpp"
#include "internal/base/context.hpp"
#include "internal/base/digest.hpp"
#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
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

SystemStore::SystemStore(SystemStoreOptions opts) : opts_(std::move(opts)) {}

Result<std::string> SystemStore::pathFor(const std::string& certPEM) const {
  auto der = certificateDER(certPEM);
  if (!der) return fail(Error("invalid tenant trust certificate", der.error()));
  return files::joinPath(opts_.folder, digest::sha256Hex(std::span<const uint8_t>(*der)) + ".crt");
}

Status SystemStore::refresh() {
  auto out = process::run(Context::background(), opts_.updater, opts_.updaterArgs);
  if (!out) return fail(out.error());
  if (!out->success()) {
    std::string detail(text::trimSpace(out->out));
    Error err = process::exitError(*out);
    if (detail.empty()) return fail(wrap(opts_.updater, err));
    return fail(Error(opts_.updater + ": " + err.message() + ": " + detail, err));
  }
  return ok();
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
  if (auto st = files::writeAtomic(*path, pemOf(*der), wo); !st) {
    return fail(wrap("install system tenant trust root", st.error()));
  }
  if (auto st = refresh(); !st) {
    // A root the bundle does not hold is not installed: leave no file that says otherwise.
    (void)files::remove(*path);
    (void)refresh();
    return fail(wrap("install system tenant trust root", st.error()));
  }
  return ok();
}

Status SystemStore::Remove(const std::string& certPEM, const std::string&) {
  auto path = pathFor(certPEM);
  if (!path) return fail(wrap("remove system tenant trust root", path.error()));
  if (!files::exists(*path)) return ok();
  if (auto st = files::remove(*path); !st) return fail(wrap("remove system tenant trust root", st.error()));
  if (auto st = refresh(); !st) return fail(wrap("remove system tenant trust root", st.error()));
  if (auto st = dropFromBundle(certPEM); !st) return fail(wrap("remove system tenant trust root", st.error()));
  return ok();
}

Status SystemStore::dropFromBundle(const std::string& certPEM) {
  auto der = certificateDER(certPEM);
  if (!der) return fail(der.error());
  auto bundle = files::readFile(opts_.bundle);
  if (!bundle) {
    if (bundle.error().is(ErrNotExist)) return ok();
    return fail(bundle.error());
  }
  // The updater copies each file verbatim, so the root's own text is what to look for.
  const std::string pem = pemOf(*der);
  std::string kept = *bundle;
  bool found = false;
  for (size_t at = kept.find(pem); at != std::string::npos; at = kept.find(pem)) {
    kept.erase(at, pem.size());
    found = true;
  }
  if (!found) return ok();
  files::WriteOptions wo;
  wo.mode = 0644;
  return files::writeAtomic(opts_.bundle, kept, wo);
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
