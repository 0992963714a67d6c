// The posture verdict a test or the demo hands devcp as JSON. Strict: a misspelt key or a
// wrong type is an error naming it, never a verdict that silently says something else.
#include <nlohmann/json.hpp>

#include "internal/base/text.hpp"
#include "tools/devcp/devcp.hpp"

namespace torvane::devcp {

namespace {

using Json = nlohmann::json;

Status onlyKeys(const Json& j, std::initializer_list<std::string_view> keys, std::string_view what) {
  for (const auto& [k, v] : j.items()) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) return failf("{}: unknown key {}", what, text::quote(k));
  }
  return ok();
}

Result<std::string> stringAt(const Json& j, const char* key, std::string_view what) {
  auto it = j.find(key);
  if (it == j.end()) return std::string();
  if (!it->is_string()) return failf("{}: {} must be a string", what, text::quote(key));
  return it->get<std::string>();
}

Result<std::optional<bool>> boolAt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::optional<bool>();
  if (!it->is_boolean()) return failf("posture verdict: {} must be true or false", text::quote(key));
  return std::optional<bool>(it->get<bool>());
}

}  // namespace

Result<PostureVerdict> parsePostureVerdict(const std::string& json) {
  const Json j = Json::parse(json.empty() ? std::string("{}") : json, nullptr, false);
  if (!j.is_object()) return fail("posture verdict: want a JSON object");
  if (auto st = onlyKeys(j, {"action", "compliant", "policy_enabled", "violations"}, "posture verdict"); !st) {
    return std::unexpected(st.error());
  }
  PostureVerdict v;
  auto action = stringAt(j, "action", "posture verdict");
  if (!action) return std::unexpected(action.error());
  v.action = *action;
  auto compliant = boolAt(j, "compliant");
  if (!compliant) return std::unexpected(compliant.error());
  // A verdict with an action is about a device that fails, unless it says otherwise.
  v.compliant = compliant->value_or(v.action.empty());
  auto policy = boolAt(j, "policy_enabled");
  if (!policy) return std::unexpected(policy.error());
  v.policyEnabled = *policy;
  if (auto it = j.find("violations"); it != j.end()) {
    if (!it->is_array()) return fail("posture verdict: \"violations\" must be a list");
    for (const auto& e : *it) {
      const std::string what = fmt::format("posture violation {}", v.violations.size());
      if (!e.is_object()) return failf("{}: want a JSON object", what);
      if (auto st = onlyKeys(e, {"check_type", "message", "severity", "actual"}, what); !st) {
        return std::unexpected(st.error());
      }
      PostureViolation pv;
      for (auto [key, field] : {std::pair{"check_type", &pv.checkType}, std::pair{"message", &pv.message},
                                std::pair{"severity", &pv.severity}, std::pair{"actual", &pv.actual}}) {
        auto got = stringAt(e, key, what);
        if (!got) return std::unexpected(got.error());
        *field = *got;
      }
      if (pv.checkType.empty()) return failf("{}: \"check_type\" is required", what);
      v.violations.push_back(std::move(pv));
    }
  }
  return v;
}

}  // namespace torvane::devcp
