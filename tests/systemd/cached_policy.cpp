// Test equipment of the boot test: writes the agent's state as a sign-in would leave it, with
// a cached device policy that enforces tamper protection (with an uninstall-token hash) and
// the kill switch, into the state folder below PROGRAMDATA (pointed at the booted root's
// /var/lib, so that the machine key it seals the state with is the agent's own there).
//   cached_policy UNINSTALL_TOKEN_HASH
#include <cstdio>
#include <string>

#include "internal/config/config.hpp"
#include "internal/state/state.hpp"

int main(int argc, char** argv) {
  using namespace torvane;
  if (argc != 2) {
    std::fprintf(stderr, "usage: cached_policy UNINSTALL_TOKEN_HASH\n");
    return 2;
  }
  state::AgentState st;
  st.AgentID = "boot-test-agent";
  st.DevicePolicy = state::CachedDevicePolicy{"", "", std::string(state::kEnforceOn), std::string(state::kEnforceOn),
                                              argv[1]};
  if (auto w = state::PersistState(config::systemStateDir(), st); !w) {
    std::fprintf(stderr, "cached_policy: %s\n", w.error().message().c_str());
    return 1;
  }
  return 0;
}
