#include "internal/ipc/methods.hpp"

namespace torvane::ipc {

Json method::oidcLoginPayload(const OIDCLoginArgs& a) {
  Json payload = Json::object();
  if (!a.TenantID.empty()) payload["tenant_id"] = a.TenantID;
  payload["token"] = a.Token;
  return payload;
}

Status decodeLines(const Json& j, std::vector<std::string>& out) {
  out.clear();
  if (j.is_null()) return ok();
  if (!j.is_array()) {
    return fail(Error("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type []string"));
  }
  for (const auto& l : j) {
    if (!l.is_string()) {
      return fail(Error("json: cannot unmarshal " + std::string(l.type_name()) + " into Go value of type string"));
    }
    out.push_back(l.get<std::string>());
  }
  return ok();
}

}  // namespace torvane::ipc
