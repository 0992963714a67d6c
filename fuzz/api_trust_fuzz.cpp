// Root material for TLS inspection as a configuration delivers it (PEM text), checked as the
// configuration check does: nothing may crash, a fingerprint that matches no certificate never
// passes, private key material is always refused, and a certificate that fails only on its
// fingerprint passes with the digest the check reports, however that digest is spaced or cased.
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/api/records_trust_validation.hpp"

namespace {

using namespace torvane;

// 2030-01-01T00:00:00Z: a fixed time, so that each input always takes the same path.
const TimePoint kNow = std::chrono::system_clock::from_time_t(1893456000);

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view pem(reinterpret_cast<const char*>(data), size);
  auto st = api::validateTrustMaterial(pem, "sha256:none", 1, kNow, "active");
  if (st) std::abort();
  const std::string message = st.error().message();
  if (pem.find("PRIVATE KEY") != std::string_view::npos &&
      message != "active TLS inspection trust bundle contains private key material") {
    std::abort();
  }

  constexpr std::string_view kGot = "active TLS inspection trust fingerprint mismatch: got ";
  if (!message.starts_with(kGot)) return 0;
  const size_t end = message.find(", want ", kGot.size());
  if (end == std::string::npos) std::abort();
  const std::string digest = message.substr(kGot.size(), end - kGot.size());
  if (!digest.starts_with("sha256:") || digest.size() != 7 + 64) std::abort();

  if (!api::validateTrustMaterial(pem, digest, 1, kNow, "active")) std::abort();
  if (!api::validateTrustMaterial(pem, " \t" + upper(digest) + "\n", 7, kNow, "pending")) std::abort();
  if (api::validateTrustMaterial(pem, digest, 0, kNow, "active")) std::abort();

  api::WebProxyConfig proxy;
  proxy.TLSInspectionMode = "all_except_list";
  proxy.TLSInspectionTrustState = "active";
  proxy.TLSInspectionCA = std::string(pem);
  proxy.TLSInspectionCAFingerprint = digest;
  proxy.TLSInspectionCAGeneration = 1;
  if (!api::ValidateTLSInspectionTrust(&proxy, kNow)) std::abort();
  // The same root again as the pending one is refused: a rotation needs a new root.
  proxy.TLSInspectionPendingCA = proxy.TLSInspectionCA;
  proxy.TLSInspectionPendingCAFingerprint = upper(digest);
  proxy.TLSInspectionPendingCAGeneration = 2;
  if (ValidateTLSInspectionTrust(&proxy, kNow)) std::abort();
  return 0;
}
