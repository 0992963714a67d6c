// Resolver steering: sends every name query of the computer to one resolver the connection
// engine chooses (normally the local DNS proxy on 127.0.0.1), removes that steering again,
// verifies it is still in place, reports foreign catch-all rules that could take name
// resolution away, flushes the resolver cache, and removes the hosts-file block an earlier
// form of the agent kept.
//
// The steering is twofold: the tunnel interface gets the resolver as its own name server with
// the lowest interface metric, and a catch-all rule (namespace ".") naming the resolver goes
// into the local rule store. On Windows that store is the DNS client's name resolution policy
// key of the registry, and the interface settings go through the IP Helper. On Linux the
// catch-all rule is the system resolver file itself (/etc/resolv.conf below SystemRoot),
// which serves every interface: the agent's file carries a marker comment and key line by
// which it is recognised, and whatever stood there before (a file or a link to a resolver
// daemon's file) is kept beside it and put back when the steering ends. The group-policy rule
// store is a registry key on both, which nothing here writes but administrators and tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/mutex.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/ifdns.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/platform/registry.hpp"
#include "internal/resolver/server_address.hpp"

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
// The local store of the DNS client's policy rules, one subkey per rule.
inline constexpr std::string_view kLocalStore =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
// The rule's ConfigOptions: the generic DNS servers answer for the namespace.
inline constexpr uint32_t kConfigOptions = 8;
// The interface metric that puts the tunnel's name server before every other interface's.
inline constexpr uint32_t kTunnelMetric = 1;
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
  uint32_t ConfigOptions = 0;
};

// The rules of one store in listing order; a listing cut short carries the rules found until
// then and the reason.
struct RuleListing {
  std::vector<nrptRule> rules;
  std::optional<Error> error;
};

enum class LocalStoreKind { resolverFile, registry };
// The resolver file on Linux, the registry on Windows.
extern const LocalStoreKind kSystemLocalStore;
// The system's hosts file below SystemRoot.
extern const std::string_view kSystemHostsFile;

// The tunnel interface's own name-server settings and the resolver cache; default: the
// system's interface list and platform::ifdns.
struct InterfaceOps {
  // The identity (LUID) of the interface of that name; fails when there is none.
  std::function<Result<uint64_t>(const std::string& name)> findInterface;
  std::function<Status(uint64_t luid, platform::ifdns::Family, const std::vector<std::string>& servers)> setServers;
  std::function<Status(uint64_t luid, platform::ifdns::Family, uint32_t metric)> setMetric;
  std::function<Status()> flushCache;
};

struct Options {
  LocalStoreKind localStore = kSystemLocalStore;
  std::string resolvConfPath;  // the resolver file store; default: <SystemRoot>/etc/resolv.conf
  std::string localStoreKey;   // the registry store; default: kLocalStore
  std::string policyStoreKey;  // default: kGPOStore
  std::string hostsPath;  // default: kSystemHostsFile below SystemRoot
  std::shared_ptr<platform::Registry> registry;  // default: the machine's
  InterfaceOps ifaces;                           // default: the system's
};

class LocalStore;

class Manager {
 public:
  Manager(log::LoggerPtr logger, Options opts = {});
  ~Manager();

  // Steers the system resolver to server, an IPv4 or IPv6 address.
  Status SetExitDNS(const std::string& server);
  // The same for a server parsed where it entered the agent; one without an address is
  // refused as its text would be.
  Status SetExitDNS(const ServerAddress& server);
  // Removes the steering; never fails.
  Status ClearExitDNS();
  ResolverVerification VerifyResolver(const std::string& expected);
  // Labels of foreign catch-all rules; empty when there are none.
  std::vector<std::string> DetectConflictingResolvers();
  void FlushCache();
  // Records the tunnel interface's actual name; an empty name is ignored.
  void SetTunnelInterface(const std::string& name);
  std::string TunnelInterface();
  // Removes the hosts-file block of managed records, from a file of any size, written only
  // when it holds the block; a missing file is no error.
  Status ClearHostRecords();

  const std::string& resolvConfPath() const { return opts_.resolvConfPath; }
  // Beside the resolver file, or beside the file it is bound from.
  std::string previousPath() const;

 private:
  Result<uint64_t> tunnelLuid(const std::string& iface);
  Status setInterfaceDNSLocked(const std::string& iface, const platform::Addr& server) REQUIRES(mu_);
  void clearInterfaceDNSLocked(const std::string& iface) REQUIRES(mu_);
  RuleListing listLocal();

  const log::LoggerPtr logger_;
  const Options opts_;
  // Serialises the steps of setting, clearing and reading the steering, so that the
  // interface and the rule always name the same resolver and, for the resolver file, two
  // callers never both decide what the previous file is.
  Mutex mu_;
  const std::unique_ptr<LocalStore> local_ PT_GUARDED_BY(mu_);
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
// Takes the managed block out of a hosts text that arrives in pieces of any size and passes
// every other byte on as it stands: the lines from a begin marker line to the next end marker
// line go, and so does a marker line of either kind elsewhere. A line is judged by its first
// kMaxJudgedLine bytes (a marker line is far shorter), so nothing is held whole.
class HostsBlockFilter {
 public:
  using Sink = std::function<Status(std::string_view)>;
  static constexpr size_t kMaxJudgedLine = 64 * 1024;

  // What is kept goes to out; none only finds out whether anything would change.
  explicit HostsBlockFilter(Sink out = {});
  Status feed(std::string_view piece);
  // After the last piece: the last line, then a final line feed when what was kept lacks one.
  Status finish();

  // Whether the text changes: it holds the begin marker and a line was taken out. A text
  // without the begin marker is left as it is.
  bool changes() const { return sawBegin_ && dropped_; }
  // A begin marker with no end marker after it, after finish().
  bool unterminated() const { return inBlock_; }

 private:
  Status emit(std::string_view s);
  void lookForBegin(std::string_view piece);
  Status addToLine(std::string_view part);
  Status endLine(bool withFeed);

  Sink out_;
  std::string line_;  // the line so far, while it is short enough to be judged
  bool long_ = false;  // the line is longer: passed on (or dropped) as it comes
  bool keepLong_ = false;
  bool inBlock_ = false;
  bool sawBegin_ = false;
  bool dropped_ = false;
  bool kept_ = false;      // anything was passed on
  bool keptFeed_ = false;  // and it ended with a line feed
  std::string seam_;  // the end of the pieces so far, where the begin marker may start
};

// The hosts text as the managed block's removal leaves it: without the block and ending with
// a line feed, or unchanged when it holds no block; fails on a begin marker without an end
// marker.
Result<std::string> stripManagedBlock(std::string_view text);
// The address a server text names, in canonical form: IPv4 for IPv4-mapped IPv6.
Result<std::string> canonicalServer(const std::string& server);

}  // namespace torvane::resolver
