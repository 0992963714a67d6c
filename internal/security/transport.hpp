// The pinned HTTPS transport over libcurl: TLS 1.2 or later with the system's roots and host
// name checks, optional public-key pins checked over every certificate of the verified
// chain, connections made by a replaceable dial function and pooled for reuse.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/cpnet.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/security/http.hpp"
#include "internal/security/pins.hpp"

namespace torvane::security {

// Opens one connection: (context, "tcp", "host:port") -> connected socket.
using DialFunc = std::function<Result<platform::TcpConn>(const Context&, const std::string&, const std::string&)>;

// Extra trusted roots in PEM, used instead of the system's store when not empty. Tests
// point it at their own CA; without it the system roots (or SSL_CERT_FILE) apply.
std::string defaultRootCAsPEM();
inline std::function<std::string()> rootCAsPEMHook = defaultRootCAsPEM;

// The system resolver used by the plain dial; tests replace it to map test names.
inline std::function<Result<std::vector<std::string>>(const Context&, const std::string&)> lookupHostHook =
    platform::lookupHost;

inline constexpr Duration kBaseDialTimeout = std::chrono::seconds(30);

// The plain TCP dial: the host through the system resolver, then each address in turn,
// each attempt bounded by timeout and ctx.
Result<platform::TcpConn> dialTCP(const Context& ctx, const std::string& addr, Duration timeout);
DialFunc baseDialer(Duration connectTimeout = kBaseDialTimeout);

class Transport {
 public:
  struct Core;

  // A transport without pins and with the plain 30 s dial.
  Transport();
  explicit Transport(std::vector<PinHash> pins);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  DialFunc dialContext() const;
  void setDialContext(DialFunc dial);
  // Closes pooled connections that no request is using; the next request dials anew.
  void closeIdleConnections();

  const std::vector<PinHash>& pins() const;
  // Connections made so far (each dial that reached the server counts), for tests.
  size_t dialCount() const;

  // Starts one exchange; used by HTTPClient.
  Result<StreamResponse> start(const Context& ctx, const Request& req, Duration timeout);

 private:
  std::shared_ptr<Core> core_;
};

// Parses the pins and builds the transport. No pins with requirePins fails with "tls pins
// required by managed security baseline"; no pins otherwise logs a warning.
Result<std::shared_ptr<Transport>> NewPinnedHTTPTransport(const std::vector<std::string>& pins, bool requirePins,
                                                          const log::LoggerPtr& logger);
// An HTTP client over NewPinnedHTTPTransport whose whole-request time-out is `timeout`.
Result<HTTPClient> NewPinnedHTTPClient(const std::vector<std::string>& pins, bool requirePins, Duration timeout,
                                       const log::LoggerPtr& logger);

}  // namespace torvane::security
