// Checks the TLS-inspection root material of a web_proxy section before anything of a new
// configuration is applied: a wrong root installed as trusted would let a third party read
// the users' traffic, so a failure here rejects the whole configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "internal/api/records_config.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"

namespace torvane::api {

// ok() when the material may be used; `proxy` may be null (no web-proxy section). `now` is
// the caller's current time. Only reports, changes nothing.
Status ValidateTLSInspectionTrust(const WebProxyConfig* proxy, TimePoint now);

// Checks one root; `label` ("active" or "pending") names it in the messages.
Status validateTrustMaterial(std::string_view certPEM, std::string_view fingerprint, int64_t generation,
                             TimePoint now, std::string_view label);

// One PEM block, decoded with the acceptance rules of the control plane's own PEM reader,
// so that "one certificate and nothing but white space after it" means the same on both
// sides. Every reader of trust material uses this one.
struct PEMBlock {
  std::string type;
  std::vector<uint8_t> bytes;
};
// The first well-formed block (text before it is skipped) and, in restOut, the text after it.
std::optional<PEMBlock> decodePEM(std::string_view data, std::string_view& restOut);

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
// A DER certificate with nothing after it and extensions OpenSSL accepts.
Result<X509Ptr> parseCertificate(const std::vector<uint8_t>& der);

}  // namespace torvane::api
