#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/api/client.hpp"
#include "internal/auth/exchanges.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/security/http.hpp"

namespace torvane::daemon {
namespace {

// The run, the verify tick and the heartbeat decide between "sign in again" and "try again"
// on these two; each case is an error as the control-plane clients build it.
TEST(RefreshErrors, ClassifiedByStatusAndDecodedCode) {
  struct Case {
    const char* name;
    std::optional<Error> err;
    bool permanentRefresh;
    bool unauthorizedIdentity;
  };
  const Case cases[] = {
      {"no error", std::nullopt, false, false},
      {"400", security::serverReturned(400, R"({"error":"bad"})"), true, false},
      {"401", security::serverReturned(401, R"({"error":"invalid_grant"})", auth::ErrInvalidGrant), true, true},
      {"403", security::serverReturned(403, "no"), true, true},
      {"401 wrapped", wrap("refresh access token", security::serverReturned(401, "")), true, true},
      {"invalid_grant on a 500", security::serverReturned(500, R"({"error":"invalid_grant"})", auth::ErrInvalidGrant),
       true, false},
      {"404", security::serverReturned(404, "not found"), false, false},
      {"429", security::serverReturned(429, R"({"error":"slow_down"})"), false, false},
      {"500", security::serverReturned(500, "internal error"), false, false},
      {"identity endpoint missing", api::ErrAgentIdentityUnsupported, false, false},
      {"events 401", Error("unauthorized (token may have expired)", HTTPStatus{401}), true, true},
      // Words in a body or a transport error are no verdict: only the status and the
      // decoded code are.
      {"gateway page quoting a status", security::serverReturned(502, "<p>upstream server returned 401</p>"), false,
       false},
      {"server error naming the cause", security::serverReturned(500, R"({"error":"unauthorized backend"})"), false,
       false},
      {"503 mentioning a refresh", security::serverReturned(503, "invalid refresh window, retry"), false, false},
      {"transport error", Error("execute refresh request: proxy: forbidden host (server returned 403)"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPermanentRefreshError(c.err), c.permanentRefresh) << c.name;
    EXPECT_EQ(isUnauthorizedIdentityError(c.err), c.unauthorizedIdentity) << c.name;
  }
}

}  // namespace
}  // namespace torvane::daemon
