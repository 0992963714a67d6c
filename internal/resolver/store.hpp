// The local store of catch-all rules, where the agent's own rule is written: the resolver file
// on Linux, the DNS client's policy key of the registry on Windows. The group-policy store is
// a registry key on both, which the agent only reads and cleans of its own stale rules.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/log/log.hpp"
#include "internal/platform/registry.hpp"
#include "internal/resolver/resolver.hpp"

namespace torvane::resolver {

// Called with the manager's lock held: a store needs no lock of its own.
class LocalStore {
 public:
  virtual ~LocalStore() = default;
  // The catch-all rules and the agent's own rules.
  virtual RuleListing list() = 0;
  // Puts the agent's catch-all rule to server in place of its earlier ones; failures are
  // logged here and returned as "add NRPT catch-all rule: ...".
  virtual Status add(const ServerAddress& server) = 0;
  // Removes the agent's own rules; problems are logged at debug level.
  virtual void clear() = 0;
  // Gives the tunnel interface (iface, luid) server as its own name server, before every other
  // interface's, where the system keeps name servers per interface; failures are returned as
  // "failed to set interface DNS: ...".
  virtual Status setInterface(const std::string& iface, uint64_t luid, const platform::Addr& server) = 0;
  // Empties the tunnel interface's own name servers; false when that failed (logged at debug
  // level here).
  virtual bool clearInterface(uint64_t luid) = 0;
};

// The resolver file at path, with the file it replaced kept at keptPath(path).
std::unique_ptr<LocalStore> openFileStore(std::string path, log::LoggerPtr logger);
// The rules as subkeys of key, one per rule, in the registry given; the agent's stale rules of
// the group-policy store at policyKey go before each new rule, and the interface settings go
// through ifaces.
std::unique_ptr<LocalStore> openRegistryStore(std::shared_ptr<platform::Registry> registry, std::string key,
                                              std::string policyKey, InterfaceOps ifaces, log::LoggerPtr logger);

// Where the file store keeps the file it replaced: beside the resolver file, or beside the
// file it is bound from.
std::string keptPath(const std::string& resolvConfPath);

// The rules of the registry store at key that are kept as nrptRule, marked with source. A key
// that does not exist holds none.
RuleListing listRegistryRules(platform::Registry& registry, std::string_view key, std::string_view source);

}  // namespace torvane::resolver
