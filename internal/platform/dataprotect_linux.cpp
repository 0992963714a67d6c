#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/base/digest.hpp"
#include "internal/base/fd.hpp"
#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/syserror_linux.hpp"
#include "internal/platform/dataprotect.hpp"
#include "internal/platform/paths.hpp"

namespace torvane::platform {
namespace {

// Blob layout: format byte, key id (first bytes of SHA-256 of the key, so a blob from another
// machine is told apart from a damaged one), nonce, ciphertext, tag. The format byte and key
// id are authenticated as additional data.
constexpr uint8_t kBlobFormat = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kKeyIdSize = 8;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kHeaderSize = 1 + kKeyIdSize;
constexpr size_t kMinBlobSize = kHeaderSize + kNonceSize + kTagSize;

class MachineKey {
 public:
  std::array<uint8_t, kKeySize> bytes{};
  ~MachineKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

  std::array<uint8_t, kKeyIdSize> id() const {
    const digest::Sha256 hash = digest::sha256(std::span<const uint8_t>(bytes));
    std::array<uint8_t, kKeyIdSize> out{};
    std::memcpy(out.data(), hash.data(), out.size());
    return out;
  }
};

Status readKeyFile(const std::string& path, MachineKey& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(osError(errno, "open {}", path));
  Fd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(osError(errno, "stat {}", path));
  // Anyone who can read or replace the key can open every sealed blob of this machine.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return failf("{}: unsafe key file (must be a regular file owned by uid {} with no group or other access)",
                 path, ::geteuid());
  }
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    return failf("{}: key file holds {} bytes, want {}", path, static_cast<long long>(st.st_size), kKeySize);
  }
  size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd, key.bytes.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failf("read {}: short read", path);
    got += static_cast<size_t>(n);
  }
  return ok();
}

Status writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError("write machine key", errno));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return ok();
}

// Creates the key file unless another process got there first. The key is written to a
// private temporary name and linked into place, so a reader never sees a partial key and two
// creators agree on one key.
Status createKeyFile(const std::string& dir, const std::string& path) {
  MachineKey key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
    return fail("generate machine key: random source failed");
  }
  std::array<uint8_t, 8> suffix{};
  if (RAND_bytes(suffix.data(), static_cast<int>(suffix.size())) != 1) {
    return fail("generate machine key: random source failed");
  }
  std::string tmp = path + "." + text::hexEncode(suffix) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
  if (fd < 0) return fail(osError(errno, "create {}", tmp));
  Status st = writeAll(fd, key.bytes.data(), key.bytes.size());
  if (st && ::fsync(fd) != 0) st = fail(systemError("sync machine key", errno));
  ::close(fd);
  if (st && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    st = fail(osError(errno, "link {}", path));
  }
  ::unlink(tmp.c_str());
  if (!st) return st;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok();
}

Status loadOrCreateKey(const std::string& dir, MachineKey& key) {
  std::string path = files::joinPath(dir, kMachineKeyFileName);
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    if (auto st = files::mkdirAll(dir, 0755); !st) return fail(wrap("create machine key folder", st.error()));
    if (auto st = createKeyFile(dir, path); !st) return st;
  }
  return readKeyFile(path, key);
}

class EvpCtx {
 public:
  EvpCtx() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~EvpCtx() { EVP_CIPHER_CTX_free(ctx_); }
  EvpCtx(const EvpCtx&) = delete;
  EvpCtx& operator=(const EvpCtx&) = delete;
  EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

const uint8_t* bytesOf(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

class MachineDataProtector final : public DataProtector {
 public:
  explicit MachineDataProtector(std::string keyDir) : keyDir_(std::move(keyDir)) {}

  Result<std::string> protect(std::string_view plaintext) override {
    if (plaintext.empty()) return fail("empty data blob");
    MachineKey key;
    if (auto st = loadOrCreateKey(keyDir_, key); !st) return fail(wrap("machine key", st.error()));
    auto keyId = key.id();

    std::string blob(kHeaderSize + kNonceSize + plaintext.size() + kTagSize, '\0');
    auto* out = reinterpret_cast<uint8_t*>(blob.data());
    out[0] = kBlobFormat;
    std::memcpy(out + 1, keyId.data(), kKeyIdSize);
    uint8_t* nonce = out + kHeaderSize;
    if (RAND_bytes(nonce, kNonceSize) != 1) return fail("protect: random source failed");

    EvpCtx ctx;
    int len = 0;
    uint8_t* ct = nonce + kNonceSize;
    if (ctx.get() == nullptr ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, out, kHeaderSize) != 1 ||
        EVP_EncryptUpdate(ctx.get(), ct, &len, bytesOf(plaintext), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ct + plaintext.size()) != 1) {
      return fail("protect: cipher failed");
    }
    return blob;
  }

  Result<std::string> unprotect(std::string_view blob) override {
    if (blob.size() < kMinBlobSize) return failf("protected data too short ({} bytes)", blob.size());
    const uint8_t* in = bytesOf(blob);
    if (in[0] != kBlobFormat) return failf("protected data format {} not supported", in[0]);
    MachineKey key;
    if (auto st = loadOrCreateKey(keyDir_, key); !st) return fail(wrap("machine key", st.error()));
    auto keyId = key.id();
    if (std::memcmp(in + 1, keyId.data(), kKeyIdSize) != 0) return fail(ErrForeignMachineKey);

    const uint8_t* nonce = in + kHeaderSize;
    const uint8_t* ct = nonce + kNonceSize;
    size_t ctLen = blob.size() - kMinBlobSize;
    std::vector<uint8_t> tag(ct + ctLen, ct + ctLen + kTagSize);
    std::string plain(ctLen, '\0');
    auto* pt = reinterpret_cast<uint8_t*>(plain.data());

    EvpCtx ctx;
    int len = 0;
    if (ctx.get() == nullptr ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, in, kHeaderSize) != 1 ||
        EVP_DecryptUpdate(ctx.get(), pt, &len, ct, static_cast<int>(ctLen)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
      return fail("unprotect: cipher failed");
    }
    if (EVP_DecryptFinal_ex(ctx.get(), pt + len, &len) != 1) {
      OPENSSL_cleanse(plain.data(), plain.size());
      return fail(ErrProtectedDataDamaged);
    }
    return plain;
  }

 private:
  std::string keyDir_;
};

}  // namespace

std::shared_ptr<DataProtector> newMachineDataProtector(std::string keyDir) {
  return std::make_shared<MachineDataProtector>(std::move(keyDir));
}

std::shared_ptr<DataProtector> machineDataProtector() {
  return newMachineDataProtector(agentDataPath());
}

}  // namespace torvane::platform
