// The configuration client over the system's transport (roundTrip): one connection per
// request, typed records on top of the protocol text.
#include "internal/platform/uapi.hpp"

namespace torvane::platform::uapi {
namespace {

class EngineClient final : public Client {
 public:
  Result<Device> device(const std::string& name) override {
    auto body = get(socketPath(name));
    if (!body) return fail(body.error());
    auto dev = parseDevice(*body);
    if (!dev) return fail(dev.error());
    dev->name = name;
    return dev;
  }

  Status configureDevice(const std::string& name, const Config& cfg) override {
    return set(socketPath(name), formatConfig(cfg));
  }

  // Every exchange has its own connection; nothing stays open between calls.
  Status close() override { return ok(); }
};

}  // namespace

Result<std::string> get(const std::string& socketPath) {
  auto raw = roundTrip(socketPath, "get=1\n\n");
  if (!raw) return fail(raw.error());
  return parseGetResponse(*raw);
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

Result<std::unique_ptr<Client>> newClient() { return std::unique_ptr<Client>(std::make_unique<EngineClient>()); }

}  // namespace torvane::platform::uapi
