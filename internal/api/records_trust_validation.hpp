// Checks the TLS-inspection root material of a web_proxy section before anything of a new
// configuration is applied: a wrong root installed as trusted would let a third party read
// the users' traffic, so a failure here rejects the whole configuration.
#pragma once

#include <cstdint>
#include <string_view>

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

}  // namespace torvane::api
