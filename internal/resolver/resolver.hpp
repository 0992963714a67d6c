// Resolver steering: sends every name query of the computer to one resolver the connection
// engine chooses (normally the local DNS proxy on 127.0.0.1), removes that steering again,
// verifies it is still in place, reports foreign catch-all rules that could take name
// resolution away, flushes the resolver cache, and removes the hosts-file block an earlier
// form of the agent kept.
//
// On this machine the catch-all rule is the system resolver file itself (/etc/resolv.conf
// below SystemRoot): the agent's file carries a marker comment and key line by which it is
// recognised, and whatever stood there before (a file or a link to a resolver daemon's file)
// is kept beside it and put back when the steering ends. The group-policy rule store is a key
// of the registry, which nothing here writes but administrators and tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/mutex.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/registry.hpp"

namespace torvane::resolver {

// The agent's own rule: its comment and its key, each enough to recognise it.
inline constexpr std::string_view kRuleComment = "Torvane Exit DNS";
inline constexpr std::string_view kRuleKey = "{f6f0a5c4-6d5b-4d0a-9a3e-7c1b2a8d9e42}";
// The line that carries the key in the agent's resolver file.
inline constexpr std::string_view kKeyLinePrefix = "torvane-rule ";
// A group-policy rule of the agent's own has a key name beginning with this.
inline constexpr std::string_view kOwnPolicyPrefix = "Torvane";
inline constexpr std::string_view kGPOStore =
    "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig";
// What the previous resolver file is kept as, beside it.
inline constexpr std::string_view kPreviousSuffix = ".torvane-previous";
inline constexpr std::string_view kDefaultTunnelInterface = "tvn0";

inline constexpr std::string_view kHostsBegin = "# BEGIN Torvane managed records \u2014 do not edit";
inline constexpr std::string_view kHostsEnd = "# END Torvane managed records";

inline constexpr std::string_view kVerified = "verified";
inline constexpr std::string_view kDrift = "drift";
inline constexpr std::string_view kUnknown = "unknown";

struct ResolverVerification {
  std::string State;
  std::string Reason;
  std::vector<std::string> Details;
};

// One catch-all rule as read from a store.
struct nrptRule {
  std::string Namespace;  // "." for a catch-all
  std::string Comment;
  std::string Source;  // "local" or "gpo"
  std::string Identity;
  std::string GenericDNSServers;
};

struct Options {
  std::string resolvConfPath;  // default: <SystemRoot>/etc/resolv.conf
  std::string hostsPath;       // default: <SystemRoot>/etc/hosts
  std::shared_ptr<platform::Registry> registry;  // default: the machine's
  // Whether an interface of this name exists (failing with the reason when it does not);
  // default: the system's interface list.
  std::function<Status(const std::string& name)> findInterface;
};

class Manager {
 public:
  Manager(log::LoggerPtr logger, Options opts = {});

  // Steers the system resolver to server, an IPv4 or IPv6 address.
  Status SetExitDNS(const std::string& server);
  // Removes the steering; never fails.
  Status ClearExitDNS();
  ResolverVerification VerifyResolver(const std::string& expected);
  // Labels of foreign catch-all rules; empty when there are none.
  std::vector<std::string> DetectConflictingResolvers();
  void FlushCache();
  // Records the tunnel interface's actual name; an empty name is ignored.
  void SetTunnelInterface(const std::string& name);
  std::string TunnelInterface();
  // Removes the hosts-file block of managed records; a missing file is no error.
  Status ClearHostRecords();

  const std::string& resolvConfPath() const { return opts_.resolvConfPath; }
  // Beside the resolver file, or beside the file it is bound from.
  std::string previousPath() const;

 private:
  Status setCatchAllLocked(const std::string& resolver) REQUIRES(mu_);
  void cleanGPOCatchAllLocked() REQUIRES(mu_);
  void clearCatchAllLocked() REQUIRES(mu_);

  const log::LoggerPtr logger_;
  const Options opts_;
  // Serialises the steps over the resolver file and its kept predecessor, so that two
  // callers never both decide what the previous file is.
  Mutex mu_;
  SharedMutex ifaceMu_;
  std::string iface_ GUARDED_BY(ifaceMu_){kDefaultTunnelInterface};
};

// ---- the pieces, for tests ----

// The agent's resolver file for server (an address in canonical form).
std::string resolverFileText(const std::string& server);
// The rule a resolver file holds: its first comment line, its key line and its name servers;
// nullopt for a file that is not one of the agent's (neither its comment nor its key).
std::optional<nrptRule> parseOwnRule(std::string_view text);
// The verification of the listed local rules against expected.
ResolverVerification verifyRules(const std::vector<nrptRule>& local, const std::string& expected);
// Labels of the foreign catch-all rules, local first, first occurrence kept.
std::vector<std::string> classifyConflictingRules(const std::vector<nrptRule>& local, const std::vector<nrptRule>& gpo);
// The hosts text without the managed block; fails on a begin marker without an end marker.
Result<std::string> stripManagedBlock(std::string_view text);
// The address a server text names, in canonical form: IPv4 for IPv4-mapped IPv6.
Result<std::string> canonicalServer(const std::string& server);

}  // namespace torvane::resolver
