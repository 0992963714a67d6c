#include "internal/wg/keys.hpp"

#include <algorithm>

#include "internal/base/text.hpp"

namespace torvane::wg {

Result<Key> parseKey(std::string_view b64) {
  auto bytes = text::base64Decode(b64);
  if (!bytes) return fail(wrap("failed to parse base64-encoded key", bytes.error()));
  if (bytes->size() != 32) return failf("incorrect key size: {}", bytes->size());
  Key k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

std::string keyString(const Key& k) { return text::base64Encode(std::span<const uint8_t>(k)); }

Result<Key> generatePrivateKey() { return platform::curve25519::generatePrivateKey(); }

Result<Key> publicKeyOf(const Key& privateKey) { return platform::curve25519::publicKey(privateKey); }

Result<std::string> PrivateKeyPublicKey(const std::string& privateKeyStr) {
  auto priv = parseKey(privateKeyStr);
  if (!priv) return fail(wrap("parse private key", priv.error()));
  auto pub = publicKeyOf(*priv);
  if (!pub) return fail(pub.error());
  return keyString(*pub);
}

}  // namespace torvane::wg
