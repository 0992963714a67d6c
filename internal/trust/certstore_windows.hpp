// The agent's one access to the Windows system certificate stores: whether one certificate,
// given by its exact DER bytes, is in a named store, adding it, deleting it. Nothing is kept
// between calls: each opens the store, does its work and closes it again. Inside the service
// the current-user location is the service account's own stores.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "internal/base/error.hpp"

namespace torvane::trust::wincertstore {

// The store family, passed as is into the system store provider's open flags.
enum class Location : uint32_t {
  CurrentUser = 0x10000,
  LocalMachine = 0x20000,
};
std::string String(Location loc);

using DER = std::span<const uint8_t>;

// A store that does not exist holds nothing.
Result<bool> Contains(Location loc, const std::string& storeName, DER der);
// Replaces a copy already there. A store that does not exist is an error.
Status Add(Location loc, const std::string& storeName, DER der);
// Whether a certificate was deleted; one that is absent, or a store that does not exist, is
// no error.
Result<bool> Delete(Location loc, const std::string& storeName, DER der);

// The seam the system trust store goes through, so its tests can stand in for the machine's
// stores.
inline std::function<Result<bool>(Location, const std::string&, DER)> containsHook = Contains;
inline std::function<Status(Location, const std::string&, DER)> addHook = Add;
inline std::function<Result<bool>(Location, const std::string&, DER)> deleteHook = Delete;

}  // namespace torvane::trust::wincertstore
