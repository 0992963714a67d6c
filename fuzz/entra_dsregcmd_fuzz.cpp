// `dsregcmd /status` output as arbitrary bytes: parsing never crashes. (A hybrid join can
// outlive a later "AzureAdJoined : NO" line in output that repeats it; dsregcmd prints each
// line once, so that is not checked.)
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/entra/entra.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)entra::parseDsregcmdOutput(text);
  (void)entra::extractValue(text.substr(0, text.find('\n')));
  if (entra::validClientID(text) && size != 36) std::abort();
  return 0;
}
