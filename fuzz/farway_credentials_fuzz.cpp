// Decodes arbitrary bytes as the control plane's answers to the Farway credential requests:
// whatever decodes must encode and read back unchanged, and the error made from any body
// stays short and carries no part of the body but a short plain reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/farway/credentials.hpp"

namespace {

template <class T>
void roundTrip(std::string_view body) {
  using namespace torvane;
  auto rec = json::unmarshalRecord<T>(body);
  if (!rec) return;
  const std::string once = json::marshalRecord(*rec);
  auto back = json::unmarshalRecord<T>(once);
  if (!back || json::marshalRecord(*back) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane::farway;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  roundTrip<IssueResponse>(body);
  roundTrip<RevokeResponse>(body);
  const std::string reason = bodyReason(body);
  if (reason.size() > kMaxReasonLength) std::abort();
  for (unsigned char c : reason) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  for (int status : {401, 403, 418, 502, 503}) {
    if (statusError(status, body).message().size() > 64 + kMaxReasonLength) std::abort();
  }
  return 0;
}
