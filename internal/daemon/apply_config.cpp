// Stand-in for the configuration apply, which comes with the engine: it changes nothing and
// says so, so a re-apply reports that no apply ran.
#include "internal/daemon/runtime.hpp"
#include "internal/daemon/standins.hpp"

namespace torvane::daemon {

Result<std::shared_ptr<const api::ConfigResponse>> Runtime::applyConfig(const log::LoggerPtr&,
                                                                         const std::shared_ptr<wg::Manager>&,
                                                                         std::shared_ptr<const api::ConfigResponse> cfg) {
  if (!cfg) return fail("applyConfig: nil config");
  return fail(Error("applyConfig: " + ErrNotBuilt.message(), ErrNotBuilt));
}

}  // namespace torvane::daemon
