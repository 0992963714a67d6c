// The control plane's answers to the sign-in exchanges, read by each of their decoders:
// nothing may crash, blank space around the document changes nothing, and an answer that
// decodes reads the same after going through a JSON encoder (key order, spacing and escapes
// are the sender's choice).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/auth/exchanges.hpp"

namespace {

template <class Decode>
void check(Decode decode, std::string_view body) {
  auto first = decode(body);
  auto padded = decode(" \r\n" + std::string(body) + "\n\t ");
  if (first.has_value() != padded.has_value()) std::abort();
  if (!first) return;
  if (*padded != *first) std::abort();

  auto doc = torvane::json::parse(body);
  if (!doc) std::abort();
  auto again = decode(torvane::json::marshal(*doc));
  if (!again || *again != *first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane::auth;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check(decodeDeviceAuthInitResponse, body);
  check(decodeDeviceAuthPollResponse, body);
  check(decodeTokenAuthResponse, body);
  check(decodeEntraAuthResponse, body);
  return 0;
}
