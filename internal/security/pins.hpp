// Public-key pins of the control plane's certificates: "sha256/" plus the standard base64
// of the SHA-256 digest of a certificate's DER SubjectPublicKeyInfo.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "internal/base/error.hpp"

namespace torvane::security {

using PinHash = std::array<uint8_t, 32>;

inline constexpr std::string_view kPinPrefix = "sha256/";

// Parses the configured pins in order; blank entries are skipped. The first bad entry
// fails the whole list.
Result<std::vector<PinHash>> parsePins(const std::vector<std::string>& pins);

// The SHA-256 digest of the certificate's SubjectPublicKeyInfo.
Result<PinHash> spkiDigest(const X509* cert);
// "sha256/<base64>", ready to be used as a configured pin.
std::string formatPin(const PinHash& digest);

// Accepts the server when any certificate of any verified chain (leaf, intermediates and
// root alike) carries a pinned key. Chains list the server's certificate first.
Status verifyPinnedCertificates(const std::vector<PinHash>& pins, const std::vector<std::vector<const X509*>>& chains);

}  // namespace torvane::security
