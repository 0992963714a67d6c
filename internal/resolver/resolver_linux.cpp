#include "internal/resolver/resolver.hpp"

namespace torvane::resolver {

// The stub resolver of every program reads the resolver file: that is the catch-all rule.
const LocalStoreKind kSystemLocalStore = LocalStoreKind::resolverFile;
const std::string_view kSystemHostsFile = "etc/hosts";

}  // namespace torvane::resolver
