#include "internal/base/digest.hpp"

#include <openssl/sha.h>

#include "internal/base/text.hpp"

namespace torvane::digest {

static_assert(std::tuple_size_v<Sha256> == SHA256_DIGEST_LENGTH);

Sha256 sha256(std::span<const uint8_t> bytes) {
  Sha256 out{};
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

Sha256 sha256(std::string_view bytes) {
  return sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256Hex(std::string_view bytes) { return text::hexEncode(std::span<const uint8_t>(sha256(bytes))); }

std::string sha256Hex(std::span<const uint8_t> bytes) {
  return text::hexEncode(std::span<const uint8_t>(sha256(bytes)));
}

}  // namespace torvane::digest
