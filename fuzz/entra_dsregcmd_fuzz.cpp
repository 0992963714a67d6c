// `dsregcmd /status` output as arbitrary bytes: parsing never crashes, and a hybrid join is
// only ever reported for an Entra-joined device.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/entra/entra.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [status, err] = entra::parseDsregcmdOutput(text);
  if (status.IsHybridJoined && !status.IsEntraJoined) std::abort();
  (void)entra::extractValue(text.substr(0, text.find('\n')));
  if (entra::validClientID(text) && size != 36) std::abort();
  return 0;
}
