#include "internal/trust/records.hpp"

namespace torvane::trust {

std::vector<TLSInspectionTrust> TLSInspectionTrust::Entries() const {
  std::vector<TLSInspectionTrust> out;
  out.push_back({CertificatePEM, Fingerprint, Generation, {}});
  out.insert(out.end(), Additional.begin(), Additional.end());
  return out;
}

// Written out: clang 16 crashes on a defaulted comparison of a type that holds a vector of
// itself, and the thread-safety pass compiles this file with it.
bool TLSInspectionTrust::operator==(const TLSInspectionTrust& o) const {
  if (CertificatePEM != o.CertificatePEM || Fingerprint != o.Fingerprint || Generation != o.Generation ||
      Additional.size() != o.Additional.size()) {
    return false;
  }
  for (size_t i = 0; i < Additional.size(); ++i) {
    if (!(Additional[i] == o.Additional[i])) return false;
  }
  return true;
}

}  // namespace torvane::trust
