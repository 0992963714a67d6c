#include "internal/api/records_trust_validation.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/base/digest.hpp"
#include "internal/base/text.hpp"

namespace torvane::api {
namespace {

constexpr std::array<std::string_view, 4> kTrustStates = {"pending", "active", "revoked", "unconfigured"};
constexpr std::array<std::string_view, 3> kInspectionModes = {"off", "selective", "all_except_list"};

bool oneOf(std::string_view v, const auto& set) { return std::find(set.begin(), set.end(), v) != set.end(); }
bool inspectionOff(std::string_view mode) { return mode.empty() || mode == "off"; }
bool blank(std::string_view s) { return text::trimSpace(s).empty(); }
std::string normaliseFingerprint(std::string_view fp) { return text::toLower(text::trimSpace(fp)); }

// PEM decoding with the exact acceptance rules of Go's encoding/pem, so that "one certificate
// and nothing but white space after it" means the same here as for the control plane.
constexpr std::string_view kPEMStart = "\n-----BEGIN ";
constexpr std::string_view kPEMEnd = "\n-----END ";
constexpr std::string_view kPEMEndOfLine = "-----";

// One line without its end and without trailing blanks and tabs, and what follows it.
std::pair<std::string_view, std::string_view> getLine(std::string_view data) {
  size_t i = data.find('\n');
  size_t next = 0;
  if (i == std::string_view::npos) {
    i = data.size();
    next = i;
  } else {
    next = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  std::string_view line = data.substr(0, i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, data.substr(next)};
}

}  // namespace

std::optional<PEMBlock> decodePEM(std::string_view data, std::string_view& restOut) {
  std::string_view rest = data;
  for (;;) {
    if (rest.starts_with(kPEMStart.substr(1))) {
      rest.remove_prefix(kPEMStart.size() - 1);
    } else if (size_t k = rest.find(kPEMStart); k != std::string_view::npos) {
      rest.remove_prefix(k + kPEMStart.size());
    } else {
      return std::nullopt;
    }

    auto [typeLine, afterType] = getLine(rest);
    rest = afterType;
    if (!typeLine.ends_with(kPEMEndOfLine)) continue;
    typeLine.remove_suffix(kPEMEndOfLine.size());

    bool hasHeaders = false;
    for (;;) {
      if (rest.empty()) return std::nullopt;
      auto [line, next] = getLine(rest);
      if (line.find(':') == std::string_view::npos) break;
      hasHeaders = true;
      rest = next;
    }

    size_t endIndex = 0;
    size_t endTrailerIndex = 0;
    if (!hasHeaders && rest.starts_with(kPEMEnd.substr(1))) {
      endTrailerIndex = kPEMEnd.size() - 1;
    } else {
      endIndex = rest.find(kPEMEnd);
      if (endIndex == std::string_view::npos) continue;
      endTrailerIndex = endIndex + kPEMEnd.size();
    }
    std::string_view endTrailer = rest.substr(endTrailerIndex);
    const size_t endTrailerLen = typeLine.size() + kPEMEndOfLine.size();
    if (endTrailer.size() < endTrailerLen) continue;
    std::string_view restOfEndLine = endTrailer.substr(endTrailerLen);
    endTrailer = endTrailer.substr(0, endTrailerLen);
    if (!endTrailer.starts_with(typeLine) || !endTrailer.ends_with(kPEMEndOfLine)) continue;
    if (!getLine(restOfEndLine).first.empty()) continue;

    std::string base64;
    for (char c : rest.substr(0, endIndex)) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') base64.push_back(c);
    }
    auto bytes = text::base64Decode(base64);
    if (!bytes) continue;
    restOut = getLine(rest.substr(endIndex + kPEMEnd.size() - 1)).second;
    return PEMBlock{std::string(typeLine), std::move(*bytes)};
  }
}

namespace {

// OpenSSL's reason for the latest failure; the thread's error queue is left empty so that
// nothing stale reaches the next TLS user on this thread.
std::string takeOpenSSLReason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string();
}

}  // namespace

Result<X509Ptr> parseCertificate(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
  if (!cert) {
    std::string reason = takeOpenSSLReason();
    return fail(reason.empty() ? "x509: malformed certificate" : "x509: malformed certificate: " + reason);
  }
  if (p != der.data() + der.size()) return fail("x509: trailing data");
  if (X509_get_extension_flags(cert.get()) & EXFLAG_INVALID) {
    ERR_clear_error();
    return fail("x509: invalid certificate extensions");
  }
  return cert;
}

Status validateTrustMaterial(std::string_view certPEM, std::string_view fingerprint, int64_t generation,
                             TimePoint now, std::string_view label) {
  if (certPEM.find("PRIVATE KEY") != std::string_view::npos) {
    return failf("{} TLS inspection trust bundle contains private key material", label);
  }
  std::string_view rest;
  auto block = decodePEM(certPEM, rest);
  if (!block || !blank(rest) || block->type != "CERTIFICATE") {
    return failf("{} TLS inspection trust bundle must contain exactly one PEM certificate", label);
  }
  auto cert = parseCertificate(block->bytes);
  if (!cert) {
    return fail(Error(fmt::format("parse {} TLS inspection trust certificate: {}", label, cert.error().message()),
                      cert.error()));
  }

  const uint32_t flags = X509_get_extension_flags(cert->get());
  if (!(flags & EXFLAG_BCONS) || !(flags & EXFLAG_CA)) {
    return failf("{} TLS inspection trust certificate is not a valid CA", label);
  }

  // Whole seconds, rounded down: certificate times have no fraction, and "now before expiry"
  // holds exactly when the floored now is before it.
  time_t nowSeconds =
      static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  const int cmp = X509_cmp_time(X509_get0_notAfter(cert->get()), &nowSeconds);
  if (cmp == 0) {
    ERR_clear_error();
    return failf("parse {} TLS inspection trust certificate: x509: invalid expiry time", label);
  }
  if (cmp < 0) return failf("{} TLS inspection trust certificate is expired", label);

  if (generation <= 0) return failf("{} TLS inspection trust generation must be positive", label);

  const std::string got = "sha256:" + digest::sha256Hex(std::span<const uint8_t>(block->bytes));
  const std::string want = normaliseFingerprint(fingerprint);
  if (got != want) {
    return failf("{} TLS inspection trust fingerprint mismatch: got {}, want {}", label, got, want);
  }
  return ok();
}

Status ValidateTLSInspectionTrust(const WebProxyConfig* proxy, TimePoint now) {
  if (proxy == nullptr) return ok();
  const std::string& state = proxy->TLSInspectionTrustState;
  const std::string& mode = proxy->TLSInspectionMode;

  if (!state.empty() && !oneOf(state, kTrustStates)) {
    return failf("unsupported TLS inspection trust state {}", text::quote(state));
  }
  if (state == "revoked" || state == "unconfigured") {
    if (inspectionOff(mode)) return ok();
    return failf("TLS inspection trust state {} cannot serve inspection mode {}", text::quote(state),
                 text::quote(mode));
  }
  if (state.empty() && inspectionOff(mode) && blank(proxy->TLSInspectionCA)) return ok();
  if (!mode.empty() && !oneOf(mode, kInspectionModes)) {
    return failf("unsupported TLS inspection mode {}", text::quote(mode));
  }

  const bool hasPending = !blank(proxy->TLSInspectionPendingCA);
  if (blank(proxy->TLSInspectionCA)) {
    if (inspectionOff(mode) && hasPending) {
      return validateTrustMaterial(proxy->TLSInspectionPendingCA, proxy->TLSInspectionPendingCAFingerprint,
                                   proxy->TLSInspectionPendingCAGeneration, now, "pending");
    }
    return fail("TLS inspection trust certificate is required");
  }

  if (auto st = validateTrustMaterial(proxy->TLSInspectionCA, proxy->TLSInspectionCAFingerprint,
                                      proxy->TLSInspectionCAGeneration, now, "active");
      !st) {
    return st;
  }
  if (hasPending) {
    if (auto st = validateTrustMaterial(proxy->TLSInspectionPendingCA, proxy->TLSInspectionPendingCAFingerprint,
                                        proxy->TLSInspectionPendingCAGeneration, now, "pending");
        !st) {
      return st;
    }
    // Both fingerprints matched their certificates, so equal normalised texts mean the same
    // root; comparing the raw texts would let padding hide that.
    if (normaliseFingerprint(proxy->TLSInspectionCAFingerprint) ==
        normaliseFingerprint(proxy->TLSInspectionPendingCAFingerprint)) {
      return fail("active and pending TLS inspection trust roots must differ");
    }
  }
  return ok();
}

}  // namespace torvane::api
