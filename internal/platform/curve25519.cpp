#include "internal/platform/curve25519.hpp"

#include <sodium.h>

namespace torvane::platform::curve25519 {
namespace {

Status ensureSodium() {
  // sodium_init is safe to call from several threads; 1 means it already ran.
  static const int rc = sodium_init();
  if (rc < 0) return fail("libsodium initialisation failed");
  return ok();
}

}  // namespace

void clamp(Key& k) {
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
}

Result<Key> generatePrivateKey() {
  if (auto st = ensureSodium(); !st) return fail(st.error());
  Key k{};
  randombytes_buf(k.data(), k.size());
  clamp(k);
  return k;
}

Result<Key> publicKey(const Key& privateKey) {
  if (auto st = ensureSodium(); !st) return fail(st.error());
  Key priv = privateKey;
  clamp(priv);
  Key pub{};
  int rc = crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  sodium_memzero(priv.data(), priv.size());
  if (rc != 0) return fail("curve25519 base-point multiplication failed");
  return pub;
}

}  // namespace torvane::platform::curve25519
