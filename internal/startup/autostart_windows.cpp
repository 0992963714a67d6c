#include "internal/startup/autostart.hpp"

namespace torvane::startup {

// Windows starts the Run value's program at logon by itself.
Status writeAutostartEntry(const platform::UserAccount&, const std::string&) { return ok(); }

Status removeAutostartEntry(const platform::UserAccount&) { return ok(); }

}  // namespace torvane::startup
