// A stand-in for machine data protection in tests: no cryptography, but blobs remember the
// machine that sealed them and failures can be injected.
#pragma once

#include <optional>
#include <string>

#include "internal/platform/dataprotect.hpp"

namespace torvane::platform {

class FakeDataProtector final : public DataProtector {
 public:
  explicit FakeDataProtector(std::string machine = "fake-machine") : machine_(std::move(machine)) {}

  std::optional<Error> protectError;
  std::optional<Error> unprotectError;
  int protectCalls = 0;

  Result<std::string> protect(std::string_view plaintext) override {
    ++protectCalls;
    if (protectError) return fail(*protectError);
    if (plaintext.empty()) return fail("empty data blob");
    return prefix() + std::string(plaintext);
  }

  Result<std::string> unprotect(std::string_view blob) override {
    if (unprotectError) return fail(*unprotectError);
    if (!blob.starts_with("FAKE[")) return fail(ErrProtectedDataDamaged);
    if (!blob.starts_with(prefix())) return fail(ErrForeignMachineKey);
    return std::string(blob.substr(prefix().size()));
  }

 private:
  std::string machine_;
  std::string prefix() const { return "FAKE[" + machine_ + "]"; }
};

}  // namespace torvane::platform
