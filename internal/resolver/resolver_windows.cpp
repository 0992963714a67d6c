#include "internal/resolver/resolver.hpp"

namespace torvane::resolver {

// The DNS client reads its catch-all rule from the policy key of the registry.
const LocalStoreKind kSystemLocalStore = LocalStoreKind::registry;
const std::string_view kSystemHostsFile = "System32/drivers/etc/hosts";

}  // namespace torvane::resolver
