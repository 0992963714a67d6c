#include "internal/trust/certstore_windows.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "internal/base/win32_windows.hpp"

namespace torvane::trust::wincertstore {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// More certificates than this sharing one SHA-1 digest is no store anyone made on purpose;
// the bound keeps a corrupt store from holding a search for good.
constexpr int kMaxSameDigest = 1024;

class Store {
 public:
  explicit Store(HCERTSTORE h) : h_(h) {}
  ~Store() {
    if (h_ != nullptr) ::CertCloseStore(h_, 0);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  HCERTSTORE get() const { return h_; }

 private:
  HCERTSTORE h_;
};

class CertContext {
 public:
  CertContext() = default;
  explicit CertContext(PCCERT_CONTEXT c) : c_(c) {}
  ~CertContext() {
    if (c_ != nullptr) ::CertFreeCertificateContext(c_);
  }
  CertContext(CertContext&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  CertContext& operator=(CertContext&&) = delete;
  CertContext(const CertContext&) = delete;
  PCCERT_CONTEXT get() const { return c_; }
  PCCERT_CONTEXT release() { return std::exchange(c_, nullptr); }

 private:
  PCCERT_CONTEXT c_ = nullptr;
};

Error cryptError(std::string_view fn, DWORD code) {
  return win32::systemError(fmt::format("{} (error {:#x})", fn, static_cast<uint32_t>(code)), code);
}

bool isNotFound(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
}

struct Opened {
  std::unique_ptr<Store> store;  // null when the open failed
  DWORD code = 0;
};

Opened open(Location loc, const std::string& storeName, bool readOnly) {
  DWORD flags = static_cast<DWORD>(loc) | CERT_STORE_OPEN_EXISTING_FLAG;
  if (readOnly) flags |= CERT_STORE_READONLY_FLAG;
  const std::wstring name = win32::widen(storeName);
  HCERTSTORE h = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, name.c_str());
  if (h == nullptr) return {nullptr, ::GetLastError()};
  return {std::make_unique<Store>(h), 0};
}

Error openError(Location loc, const std::string& storeName, DWORD code) {
  return wrap(fmt::format("open {}\\{} certificate store", String(loc), storeName), cryptError("CertOpenStore", code));
}

// The certificate whose encoded bytes are exactly der: the digest only narrows the search,
// two certificates with one SHA-1 digest are still told apart.
Result<CertContext> find(const Store& store, DER der) {
  BYTE digest[20];
  DWORD digestLen = sizeof digest;
  if (!::CryptHashCertificate(0, CALG_SHA1, 0, der.data(), static_cast<DWORD>(der.size()), digest, &digestLen)) {
    return fail(wrap("search certificate store", cryptError("CryptHashCertificate", ::GetLastError())));
  }
  CRYPT_HASH_BLOB blob{digestLen, digest};
  PCCERT_CONTEXT prev = nullptr;
  for (int i = 0; i < kMaxSameDigest; ++i) {
    // Frees prev, whatever it answers.
    PCCERT_CONTEXT c = ::CertFindCertificateInStore(store.get(), kEncoding, 0, CERT_FIND_SHA1_HASH, &blob, prev);
    if (c == nullptr) {
      const DWORD code = ::GetLastError();
      if (code == 0 || isNotFound(code)) return CertContext();
      return fail(wrap("search certificate store", cryptError("CertFindCertificateInStore", code)));
    }
    if (c->cbCertEncoded == der.size() && std::memcmp(c->pbCertEncoded, der.data(), der.size()) == 0) {
      return CertContext(c);
    }
    prev = c;
  }
  ::CertFreeCertificateContext(prev);
  return fail(Error(fmt::format("search certificate store: more than {} certificates share one digest", kMaxSameDigest)));
}

}  // namespace

std::string String(Location loc) {
  switch (loc) {
    case Location::CurrentUser: return "CurrentUser";
    case Location::LocalMachine: return "LocalMachine";
  }
  return fmt::format("Location({:#x})", static_cast<uint32_t>(loc));
}

Result<bool> Contains(Location loc, const std::string& storeName, DER der) {
  auto opened = open(loc, storeName, true);
  if (!opened.store) {
    if (isNotFound(opened.code)) return false;
    return fail(openError(loc, storeName, opened.code));
  }
  auto found = find(*opened.store, der);
  if (!found) return fail(found.error());
  return found->get() != nullptr;
}

Status Add(Location loc, const std::string& storeName, DER der) {
  if (der.empty()) return fail("empty certificate");
  auto opened = open(loc, storeName, false);
  if (!opened.store) return fail(openError(loc, storeName, opened.code));
  CertContext cert(::CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
  if (cert.get() == nullptr) {
    return fail(wrap(fmt::format("parse certificate for {} store", String(loc)),
                     cryptError("CertCreateCertificateContext", ::GetLastError())));
  }
  if (!::CertAddCertificateContextToStore(opened.store->get(), cert.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
    return fail(wrap(fmt::format("add certificate to {}\\{}", String(loc), storeName),
                     cryptError("CertAddCertificateContextToStore", ::GetLastError())));
  }
  return ok();
}

Result<bool> Delete(Location loc, const std::string& storeName, DER der) {
  auto opened = open(loc, storeName, false);
  if (!opened.store) {
    if (isNotFound(opened.code)) return false;
    return fail(openError(loc, storeName, opened.code));
  }
  auto found = find(*opened.store, der);
  if (!found) return fail(found.error());
  if (found->get() == nullptr) return false;
  // Releases the context whatever it answers.
  if (!::CertDeleteCertificateFromStore(found->release())) {
    return fail(wrap(fmt::format("delete certificate from {}\\{}", String(loc), storeName),
                     cryptError("CertDeleteCertificateFromStore", ::GetLastError())));
  }
  // Wine's registry-backed stores write a deletion out only when the store's last reference
  // goes, which a context kept inside the store can postpone past our close; an explicit
  // commit makes it take effect now (Windows commits at once, and answers this either way).
  (void)::CertControlStore(opened.store->get(), 0, CERT_STORE_CTRL_COMMIT, nullptr);
  return true;
}

}  // namespace torvane::trust::wincertstore
