// The configuration exchanges over the system's transport (roundTrip), one connection per
// request; each system's file builds its typed client on top.
#include "internal/platform/uapi.hpp"

namespace torvane::platform::uapi {

Result<std::string> get(const std::string& socketPath) {
  auto raw = roundTrip(socketPath, "get=1\n\n");
  if (!raw) return fail(raw.error());
  return parseGetResponse(*raw);
}

Result<Device> deviceFromAnswer(std::string_view raw, const std::string& name) {
  auto body = parseGetResponse(raw);
  if (!body) return fail(body.error());
  auto dev = parseDevice(*body);
  if (!dev) return fail(dev.error());
  dev->name = name;
  return dev;
}

Status set(const std::string& socketPath, std::string_view body) {
  if (!body.empty() && body.back() != '\n') return fail("uapi: set body must end with a line feed");
  if (body.find("\n\n") != std::string_view::npos || (!body.empty() && body.front() == '\n')) {
    return fail("uapi: set body must not contain an empty line");
  }
  std::string request = "set=1\n";
  request += body;
  request += "\n";
  auto raw = roundTrip(socketPath, request);
  if (!raw) return fail(raw.error());
  return parseSetResponse(*raw);
}

Status probe(const std::string& socketPath) {
  auto body = get(socketPath);
  if (!body) return fail(body.error());
  return ok();
}

}  // namespace torvane::platform::uapi
