// The trust the agent is asked to install for the secure web gateway's TLS inspection, as the
// daemon hands it to the trust manager.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace torvane::trust {

// What a manager answers on a platform that cannot install trust; callers tell it by identity.
inline const Error ErrTLSInspectionTrustUnsupported{"TLS inspection trust installation is unsupported on this platform"};

// One trusted root, with the further roots that must be installed beside it.
struct TLSInspectionTrust {
  std::string CertificatePEM;
  std::string Fingerprint;  // as delivered: "sha256:" and the hex digest of the DER bytes
  int64_t Generation = 0;
  std::vector<TLSInspectionTrust> Additional;

  // The primary root (without its further roots) followed by the further roots as they are;
  // their own further roots are not expanded.
  std::vector<TLSInspectionTrust> Entries() const;
  bool empty() const { return CertificatePEM.empty() && Fingerprint.empty() && Additional.empty(); }
  bool operator==(const TLSInspectionTrust&) const;
};

}  // namespace torvane::trust
