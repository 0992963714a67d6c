#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "internal/state/crypto.hpp"

#include "internal/base/digest.hpp"
#include "internal/base/sync_value.hpp"

namespace torvane::state {
namespace {

constexpr uint8_t kVersionLegacy = 1;
constexpr uint8_t kVersionMachine = 2;
constexpr uint8_t kVersionKeyring = 3;

constexpr size_t kSaltSize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kLegacyHeader = 1 + kSaltSize + kNonceSize;  // 45
constexpr size_t kLegacyMin = kLegacyHeader + kTagSize;       // 61
constexpr int kPBKDF2Rounds = 100000;

SyncValue<std::string>& labelSlot() {
  static SyncValue<std::string> slot{std::string(kDefaultV1KeyLabel)};
  return slot;
}

const uint8_t* bytesOf(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

void SetV1KeyLabel(std::string label) { labelSlot().set(std::move(label)); }

std::string V1KeyLabel() { return labelSlot().get(); }

bool isStateEnvelope(std::string_view data) {
  if (data.empty()) return false;
  auto first = static_cast<uint8_t>(data[0]);
  if (first == kVersionLegacy || first == kVersionKeyring) return data.size() > kLegacyMin - 1;
  if (first == kVersionMachine) return data.size() > 1;
  return false;
}

Result<std::string> DecryptState(std::string_view envelope, const std::string& /*stateDir*/) {
  if (envelope.empty()) return fail("empty state envelope");
  auto version = static_cast<uint8_t>(envelope[0]);
  switch (version) {
    case kVersionLegacy: {
      auto input = platformEntropy();
      if (!input) return fail(wrap("get platform entropy", input.error()));
      auto plain = decryptStateEnvelope(envelope, *input);
      OPENSSL_cleanse(input->data(), input->size());
      return plain;
    }
    case kVersionMachine: {
      if (envelope.size() <= 1) return fail("dpapi envelope too short");
      auto plain = dataProtectorHook()->unprotect(envelope.substr(1));
      if (!plain) return fail(wrap("dpapi unprotect", plain.error()));
      return plain;
    }
    case kVersionKeyring: {
      auto input = keyringEntropy();
      if (!input) return fail(wrap("get keyring entropy", input.error()));
      return decryptStateEnvelope(envelope, *input);
    }
    default:
      return failf("unsupported envelope version {}", version);
  }
}

Result<std::string> encryptStatePlatform(std::string_view plaintext, const std::string& /*stateDir*/) {
  auto blob = dataProtectorHook()->protect(plaintext);
  if (!blob) return fail(wrap("dpapi protect", blob.error()));
  std::string out;
  out.reserve(blob->size() + 1);
  out += static_cast<char>(kVersionMachine);
  out += *blob;
  return out;
}

Result<std::string> decryptStateEnvelope(std::string_view envelope, const KeyInput& keyInput) {
  if (envelope.size() < kLegacyMin) return failf("envelope too short ({} bytes)", envelope.size());
  const uint8_t* in = bytesOf(envelope);
  const uint8_t* salt = in + 1;
  const uint8_t* nonce = salt + kSaltSize;
  const uint8_t* ct = in + kLegacyHeader;
  size_t ctLen = envelope.size() - kLegacyMin;
  const uint8_t* tag = ct + ctLen;

  std::array<uint8_t, 32> key{};
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(keyInput.data()), static_cast<int>(keyInput.size()), salt,
                        static_cast<int>(kSaltSize), kPBKDF2Rounds, EVP_sha256(), static_cast<int>(key.size()),
                        key.data()) != 1) {
    return fail(wrap("create cipher", Error("key derivation failed")));
  }
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string plain(ctLen, '\0');
  auto* pt = reinterpret_cast<uint8_t*>(plain.data());
  int len = 0;
  bool setup = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!setup) return fail(wrap("create gcm", Error("cipher setup failed")));
  std::array<uint8_t, kTagSize> tagCopy{};
  std::copy(tag, tag + kTagSize, tagCopy.begin());
  if (EVP_DecryptUpdate(ctx.get(), pt, &len, ct, static_cast<int>(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tagCopy.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), pt + len, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(wrap("decrypt", Error("cipher: message authentication failed")));
  }
  return plain;
}

Result<KeyInput> platformEntropy() {
  auto identity = machineIdentityHook();
  auto guid = identity->machineGUID();
  if (!guid) return fail(wrap("read machine guid", guid.error()));
  auto user = identity->processUserID();
  if (!user) return fail(wrap("get current user", user.error()));
  std::string label = V1KeyLabel();
  std::string material = label + *guid + ":" + *user;
  const KeyInput out = digest::sha256(material);
  OPENSSL_cleanse(material.data(), material.size());
  return out;
}

Result<KeyInput> keyringEntropy() { return fail("keyring entropy not used on Windows"); }

}  // namespace torvane::state
