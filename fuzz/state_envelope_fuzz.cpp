// A state file as arbitrary bytes: telling envelopes from JSON, opening them and decoding the
// state never crash, and what decodes survives being written and read again. Machine data
// protection is the test stand-in (no key file); version 1 envelopes are left out because
// each one costs 100,000 PBKDF2 rounds.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/base/json.hpp"
#include "internal/platform/dataprotect_fake.hpp"
#include "internal/state/crypto.hpp"
#include "internal/state/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane;
  static auto protector = std::make_shared<platform::FakeDataProtector>();
  state::dataProtectorHook = [] { return protector; };

  std::string raw(reinterpret_cast<const char*>(data), size);
  std::string plain = raw;
  if (state::isStateEnvelope(raw)) {
    if (raw[0] == 1) return 0;
    auto opened = state::DecryptState(raw, "/nonexistent");
    if (!opened) return 0;
    plain = *opened;
  }
  auto s = state::parseAgentState(plain);
  if (!s) return 0;
  auto once = state::parseAgentState(json::marshalIndent(state::toJson(*s), "", "  "));
  if (!once) std::abort();
  auto twice = state::parseAgentState(json::marshal(state::toJson(*once)));
  if (!twice || !(*twice == *once)) std::abort();
  return 0;
}
