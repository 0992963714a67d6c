#include "internal/trust/records.hpp"

namespace torvane::trust {

std::vector<TLSInspectionTrust> TLSInspectionTrust::Entries() const {
  std::vector<TLSInspectionTrust> out;
  out.push_back({CertificatePEM, Fingerprint, Generation, {}});
  out.insert(out.end(), Additional.begin(), Additional.end());
  return out;
}

}  // namespace torvane::trust
