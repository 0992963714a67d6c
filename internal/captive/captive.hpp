// Captive-portal detection: two public connectivity-check endpoints whose true answers are
// known. A portal shows itself by answering in their place (a page or a redirect).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/log/log.hpp"

namespace torvane::captive {

struct probeURL {
  std::string URL;       // plain HTTP: a portal can only answer in its place over plain HTTP
  std::string Expected;  // the body of a 200; empty: the endpoint answers 204 with no body
};

// Tried in order; tests put local servers here.
inline std::vector<probeURL> probeURLs = {
    {"http://connectivitycheck.gstatic.com/generate_204", ""},
    {"http://www.msftconnecttest.com/connecttest.txt", "Microsoft Connect Test"},
};

inline constexpr Duration probeTimeout = std::chrono::seconds(5);
inline constexpr size_t maxProbeBody = 1024;

struct probeAnswer {
  long status = 0;
  std::string body;  // at most maxProbeBody bytes
};

// One GET without following redirects, within `timeout` and ctx; fails on a transport
// failure or time-out.
Result<probeAnswer> getProbe(const Context& ctx, const std::string& url, Duration timeout);
inline std::function<Result<probeAnswer>(const Context&, const std::string&, Duration)> getProbeFn = getProbe;

struct probeClass {
  bool portal = false;
  bool decisive = false;
};
probeClass classifyProbe(const probeURL& probe, long status, const std::string& body);

// True when a captive portal answers in place of the probes. ctx bounds both probes; every
// probe failing gives false.
bool Detect(const Context& ctx, const log::LoggerPtr& logger = nullptr);

}  // namespace torvane::captive
