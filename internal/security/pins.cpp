#include "internal/security/pins.hpp"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "internal/base/digest.hpp"
#include "internal/base/text.hpp"

namespace torvane::security {

Result<std::vector<PinHash>> parsePins(const std::vector<std::string>& pins) {
  std::vector<PinHash> out;
  for (const auto& raw : pins) {
    std::string_view pin = text::trimSpace(raw);
    if (pin.empty()) continue;
    if (pin.size() < kPinPrefix.size() || !pin.starts_with(kPinPrefix)) {
      return failf("unsupported pin format {} (expected sha256/<base64>)", text::quote(pin));
    }
    auto decoded = text::base64Decode(pin.substr(kPinPrefix.size()));
    if (!decoded) {
      return fail(Error(fmt::format("decode pin {}: {}", text::quote(pin), decoded.error().message()), decoded.error()));
    }
    if (decoded->size() != PinHash{}.size()) {
      return failf("pin {} has invalid length {} (expected {})", text::quote(pin), decoded->size(), PinHash{}.size());
    }
    PinHash h;
    std::copy(decoded->begin(), decoded->end(), h.begin());
    out.push_back(h);
  }
  return out;
}

Result<PinHash> spkiDigest(const X509* cert) {
  // X509_get_X509_PUBKEY does not modify the certificate; its prototype predates const.
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(const_cast<X509*>(cert));
  if (pub == nullptr) return fail("certificate has no public key");
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(pub, &der);
  if (len <= 0) return fail("encode certificate public key");
  const PinHash h = digest::sha256(std::span<const uint8_t>(der, static_cast<size_t>(len)));
  OPENSSL_free(der);
  return h;
}

std::string formatPin(const PinHash& digest) {
  return std::string(kPinPrefix) + text::base64Encode(std::span<const uint8_t>(digest));
}

Status verifyPinnedCertificates(const std::vector<PinHash>& pins, const std::vector<std::vector<const X509*>>& chains) {
  if (chains.empty() || chains.front().empty()) return fail("no verified server certificates presented");
  for (const auto& chain : chains) {
    for (const X509* cert : chain) {
      auto digest = spkiDigest(cert);
      if (!digest) continue;
      for (const auto& pin : pins) {
        if (CRYPTO_memcmp(digest->data(), pin.data(), pin.size()) == 0) return ok();
      }
    }
  }
  auto leaf = spkiDigest(chains.front().front());
  std::string leafPin = leaf ? text::base64Encode(std::span<const uint8_t>(*leaf)) : std::string("?");
  return failf("no certificate in the verified chain matched a configured pin (leaf sha256/{})", leafPin);
}

}  // namespace torvane::security
