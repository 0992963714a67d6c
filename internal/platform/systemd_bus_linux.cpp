#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "internal/platform/systemd_linux.hpp"

namespace torvane::platform::systemd {

namespace {

constexpr const char* kManager = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kUnitPathPrefix = "/org/freedesktop/systemd1/unit";
constexpr const char* kPrivateAddress = "unix:path=/run/systemd/private";
constexpr const char* kSystemBusAddress = "unix:path=/run/dbus/system_bus_socket";

// Closed without flushing: a flush first waits for the connection to be set up, with
// sd-bus's own 90 s limit, and a question asks nothing once answered.
struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;

struct ErrorFree {
  void operator()(sd_bus_error* e) const { sd_bus_error_free(e); }
};

Error busError(std::string_view what, int rc, const sd_bus_error* e = nullptr) {
  if (e != nullptr && sd_bus_error_is_set(e)) {
    return Error(fmt::format("{}: {}", what, e->message != nullptr ? e->message : e->name));
  }
  return Error(fmt::format("{}: {}", what, std::strerror(-rc)));
}

using Deadline = std::chrono::steady_clock::time_point;

Deadline deadlineIn(Duration limit) {
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
}

// What is left of the question's time, in sd-bus's microseconds; at least 1 (0 would mean
// sd-bus's own default).
uint64_t usecLeft(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<uint64_t>(std::max<int64_t>(left.count(), 1));
}

// Each call gets what is left of the question's time.
Status limitNextCall(sd_bus* bus, Deadline deadline) {
  if (std::chrono::steady_clock::now() >= deadline) return fail(busError("ask the manager", -ETIMEDOUT));
  if (int rc = sd_bus_set_method_call_timeout(bus, usecLeft(deadline)); rc < 0) {
    return fail(busError("ask the manager", rc));
  }
  return ok();
}

// A connection that is set up (authenticated, and greeted on a bus daemon) by the deadline.
// sd-bus would otherwise finish that inside the first call, under its own 90 s limit rather
// than the call's, against a peer that accepts and never answers.
Result<BusPtr> connect(const std::string& address, bool busDaemon, Deadline deadline) {
  sd_bus* raw = nullptr;
  if (int rc = sd_bus_new(&raw); rc < 0) return fail(busError("new bus connection", rc));
  BusPtr bus(raw);
  const std::string what = fmt::format("connect to {}", address);
  int rc = sd_bus_set_address(bus.get(), address.c_str());
  if (rc >= 0) rc = sd_bus_set_bus_client(bus.get(), busDaemon ? 1 : 0);
  if (rc >= 0) rc = sd_bus_start(bus.get());
  if (rc < 0) return fail(busError(what, rc));
  for (;;) {
    rc = sd_bus_is_ready(bus.get());
    if (rc > 0) return bus;
    if (rc == 0) rc = sd_bus_process(bus.get(), nullptr);
    if (rc < 0) return fail(busError(what, rc));
    if (rc > 0) continue;
    if (std::chrono::steady_clock::now() >= deadline) return fail(busError(what, -ETIMEDOUT));
    rc = sd_bus_wait(bus.get(), usecLeft(deadline));
    if (rc < 0 && rc != -EINTR) return fail(busError(what, rc));
  }
}

// systemctl's reading of a bare name: "ufw" is "ufw.service".
std::string unitFromName(const std::string& name) {
  return name.find('.') == std::string::npos ? name + ".service" : name;
}

// The unit's ActiveState, read on its object path as systemctl does: the manager loads a unit
// it does not know for the read, and answers "inactive" for it.
Result<std::string> activeState(sd_bus* bus, const std::string& unit) {
  char* path = nullptr;
  if (int rc = sd_bus_path_encode(kUnitPathPrefix, unit.c_str(), &path); rc < 0) {
    return fail(busError(fmt::format("unit path of {}", unit), rc));
  }
  std::unique_ptr<char, decltype(&free)> pathOwner(path, &free);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::unique_ptr<sd_bus_error, ErrorFree> errorOwner(&error);
  char* state = nullptr;
  const int rc = sd_bus_get_property_string(bus, kManager, path, "org.freedesktop.systemd1.Unit", "ActiveState",
                                            &error, &state);
  if (rc < 0) return fail(busError(fmt::format("state of {}", unit), rc, &error));
  std::unique_ptr<char, decltype(&free)> stateOwner(state, &free);
  return std::string(state);
}

// Asks the manager on the first bus that answers, both within the one limit: root asks
// systemd's own socket, which needs no bus daemon (and none may be left at a shutdown),
// anyone else the system bus.
template <typename F>
auto askManager(Duration limit, F ask) -> decltype(ask(std::string(), true, Deadline())) {
  const Deadline deadline = deadlineIn(limit);
  if (geteuid() == 0) {
    if (auto got = ask(kPrivateAddress, false, deadline)) return got;
  }
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return ask(address != nullptr && *address != '\0' ? address : kSystemBusAddress, true, deadline);
}

Result<std::string> systemStateBy(const std::string& address, bool busDaemon, Deadline deadline) {
  auto bus = connect(address, busDaemon, deadline);
  if (!bus) return fail(bus.error());
  if (auto st = limitNextCall(bus->get(), deadline); !st) return fail(st.error());
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::unique_ptr<sd_bus_error, ErrorFree> errorOwner(&error);
  char* state = nullptr;
  const int rc = sd_bus_get_property_string(bus->get(), kManager, kManagerPath, "org.freedesktop.systemd1.Manager",
                                            "SystemState", &error, &state);
  if (rc < 0) return fail(busError("system state", rc, &error));
  std::unique_ptr<char, decltype(&free)> stateOwner(state, &free);
  return std::string(state);
}

Result<std::vector<std::string>> unitActiveStatesBy(const std::string& address, bool busDaemon,
                                                    const std::vector<std::string>& units, Deadline deadline) {
  auto bus = connect(address, busDaemon, deadline);
  if (!bus) return fail(bus.error());
  std::vector<std::string> states;
  states.reserve(units.size());
  for (const auto& name : units) {
    if (auto st = limitNextCall(bus->get(), deadline); !st) return fail(st.error());
    auto state = activeState(bus->get(), unitFromName(name));
    if (!state) return fail(state.error());
    states.push_back(std::move(*state));
  }
  return states;
}

}  // namespace

Result<std::string> systemStateAt(const std::string& address, bool busDaemon, Duration limit) {
  return systemStateBy(address, busDaemon, deadlineIn(limit));
}

Result<std::string> systemState(Duration limit) {
  return askManager(limit, systemStateBy);
}

bool shuttingDown() {
  auto state = systemState(kShutdownQueryLimit);
  return state && *state == "stopping";
}

Result<std::string> unitActiveState(const std::string& unit) {
  auto states = unitActiveStates({unit}, kShutdownQueryLimit);
  if (!states) return fail(states.error());
  return states->front();
}

Result<std::vector<std::string>> unitActiveStatesAt(const std::string& address, bool busDaemon,
                                                    const std::vector<std::string>& units, Duration limit) {
  return unitActiveStatesBy(address, busDaemon, units, deadlineIn(limit));
}

Result<std::vector<std::string>> unitActiveStates(const std::vector<std::string>& units, Duration limit) {
  return askManager(limit, [&](const std::string& address, bool busDaemon, Deadline deadline) {
    return unitActiveStatesBy(address, busDaemon, units, deadline);
  });
}

}  // namespace torvane::platform::systemd
