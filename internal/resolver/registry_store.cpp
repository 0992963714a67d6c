// Rule stores as the DNS client keeps them in the registry: one subkey per rule, whose values
// name the namespaces it answers for (Name), the servers that answer (GenericDNSServers),
// how (ConfigOptions) and a free comment.
#include <algorithm>

#include <fmt/format.h>

#include "internal/resolver/store.hpp"

namespace torvane::resolver {
namespace {

std::string subkey(std::string_view store, std::string_view name) {
  return std::string(store) + "\\" + std::string(name);
}

bool containsCatchAll(const std::vector<std::string>& names) {
  return std::find(names.begin(), names.end(), ".") != names.end();
}

nrptRule ruleOf(const platform::RegistryKeyValues& values, std::string_view name, std::string_view source) {
  nrptRule r;
  r.Source = std::string(source);
  r.Identity = std::string(name);
  // A value that is missing (or of another type) reads as empty.
  if (containsCatchAll(values.getMultiString("Name").value_or(std::vector<std::string>{}))) r.Namespace = ".";
  r.Comment = values.getString("Comment").value_or("");
  r.GenericDNSServers = values.getString("GenericDNSServers").value_or("");
  r.ConfigOptions = values.getDWORD("ConfigOptions").value_or(0);
  return r;
}

class RegistryStore final : public LocalStore {
 public:
  RegistryStore(std::shared_ptr<platform::Registry> reg, std::string key, std::string policyKey, InterfaceOps ifaces,
                log::LoggerPtr logger)
      : reg_(std::move(reg)),
        key_(std::move(key)),
        policyKey_(std::move(policyKey)),
        ifaces_(std::move(ifaces)),
        logger_(std::move(logger)) {}

  RuleListing list() override { return listRegistryRules(*reg_, key_, "local"); }

  Status add(const ServerAddress& server) override {
    cleanPolicyCatchAll();
    clear();
    const std::string own = subkey(key_, kRuleKey);
    if (auto st = reg_->createKey(own); !st) {
      logger_->warn("failed to add NRPT catch-all rule", {{"error", st.error()}});
      return fail(wrap("add NRPT catch-all rule", st.error()));
    }
    // In the rule's own order, which ends with the comment: the mark by which the agent
    // knows its rule comes once the rule is whole.
    using V = platform::RegistryValue;
    const V values[] = {
        V::ofDWORD("Version", 1),
        V::ofMultiString("Name", {"."}),
        V::ofString("GenericDNSServers", server.given),
        V::ofDWORD("ConfigOptions", kConfigOptions),
        V::ofString("Comment", std::string(kRuleComment)),
    };
    for (const auto& v : values) {
      if (auto st = reg_->setValue(own, v); !st) {
        const Error e = wrap("set " + v.name, st.error());
        logger_->warn("failed to write NRPT catch-all rule values", {{"error", e}});
        return fail(wrap("add NRPT catch-all rule", e));
      }
    }
    logger_->info("NRPT catch-all rule added", {{"resolver", server.given}});
    return ok();
  }

  void clear() override {
    auto names = reg_->listSubkeys(key_);
    if (!names || !*names) return;
    for (const auto& name : **names) {
      const std::string k = subkey(key_, name);
      auto kv = reg_->readKey(k);
      if (!kv || !*kv || (**kv).getString("Comment").value_or("") != kRuleComment) continue;
      if (auto st = reg_->deleteKey(k); !st) {
        logger_->debug("could not remove NRPT catch-all rule", {{"key", name}, {"error", st.error()}});
      }
    }
  }

  // Nothing is undone on a failure: the caller repairs by steering again.
  Status setInterface(const std::string&, uint64_t luid, const platform::Addr& server) override {
    const platform::Addr plain = server.is4in6() ? server.unmap() : server;
    const auto family = plain.is4() ? platform::ifdns::Family::v4 : platform::ifdns::Family::v6;
    if (auto st = ifaces_.setServers(luid, family, {plain.str()}); !st) {
      return fail(wrap("failed to set interface DNS", st.error()));
    }
    if (auto st = ifaces_.setMetric(luid, family, kTunnelMetric); !st) {
      logger_->warn(st.error().is(platform::ifdns::ErrQuery) ? "failed to query interface for metric"
                                                             : "failed to set interface metric",
                    {{"error", st.error()}});
    }
    return ok();
  }

  bool clearInterface(uint64_t luid) override {
    bool cleared = true;
    for (auto family : {platform::ifdns::Family::v4, platform::ifdns::Family::v6}) {
      if (auto st = ifaces_.setServers(luid, family, {}); !st) {
        logger_->debug("could not clear interface DNS", {{"error", st.error()}});
        cleared = false;
      }
    }
    return cleared;
  }

 private:
  // Rules an older form of the agent put into the policy store; only catch-alls are its own.
  void cleanPolicyCatchAll() {
    auto gpo = listRegistryRules(*reg_, policyKey_, "gpo");
    for (const auto& r : gpo.rules) {
      if (!r.Identity.starts_with(kOwnPolicyPrefix) || r.Namespace != ".") continue;
      logger_->info("removing stale GPO NRPT catch-all rule", {{"key", r.Identity}});
      (void)reg_->deleteKey(subkey(policyKey_, r.Identity));
    }
  }

  const std::shared_ptr<platform::Registry> reg_;
  const std::string key_;
  const std::string policyKey_;
  const InterfaceOps ifaces_;
  const log::LoggerPtr logger_;
};

}  // namespace

RuleListing listRegistryRules(platform::Registry& reg, std::string_view key, std::string_view source) {
  RuleListing out;
  auto names = reg.listSubkeys(key);
  if (!names) {
    out.error = names.error();
    return out;
  }
  if (!*names) return out;
  for (const auto& name : **names) {
    auto kv = reg.readKey(subkey(key, name));
    if (!kv) {
      out.error = kv.error();
      return out;
    }
    if (!*kv) continue;  // gone since the listing
    nrptRule r = ruleOf(**kv, name, source);
    if (r.Namespace == "." || r.Comment == kRuleComment || r.Identity == kRuleKey) out.rules.push_back(std::move(r));
  }
  return out;
}

std::unique_ptr<LocalStore> openRegistryStore(std::shared_ptr<platform::Registry> registry, std::string key,
                                              std::string policyKey, InterfaceOps ifaces, log::LoggerPtr logger) {
  return std::make_unique<RegistryStore>(std::move(registry), std::move(key), std::move(policyKey), std::move(ifaces),
                                         std::move(logger));
}

}  // namespace torvane::resolver
