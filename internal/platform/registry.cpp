#include "internal/base/text.hpp"
#include "internal/platform/registry.hpp"

namespace torvane::platform {

// Components are kept as [a-z0-9_-], A-Z folded to lower case (names compare without case)
// and every other byte as %XX, so that a component can never be ".", "..", contain a
// separator, or collide with a store's own file names.
std::string encodeRegistryComponent(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Result<RegistryPath> parseRegistryPath(std::string_view key) {
  RegistryPath p;
  p.display = std::string(key);
  auto parts = text::split(key, "\\");
  if (parts.empty() || parts[0].empty()) return failf("registry key {}: no root", text::quote(key));
  std::string root = text::toUpper(parts[0]);
  if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") {
    p.components.push_back("hklm");
  } else if (root == "HKU" || root == "HKEY_USERS") {
    p.components.push_back("hku");
  } else if (root == "HKCU" || root == "HKEY_CURRENT_USER") {
    // A SID has upper-case letters: the component is the hive's name folded as any other.
    const std::string hive = currentUserHiveName();
    p.components.push_back("hku");
    p.components.push_back(encodeRegistryComponent(hive));
    // The display form names the hive it resolved to, so its parts line up with components.
    parts[0] = "HKU\\" + hive;
    p.display = text::join(parts, "\\");
  } else {
    return failf("registry key {}: unknown root {}", text::quote(key), text::quote(parts[0]));
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].empty()) return failf("registry key {}: empty name", text::quote(key));
    std::string enc = encodeRegistryComponent(parts[i]);
    if (enc.size() > 255) return failf("registry key {}: name too long", text::quote(key));
    p.components.push_back(std::move(enc));
  }
  return p;
}

const RegistryValue* RegistryKeyValues::find(std::string_view name) const {
  std::string want = text::toLower(name);
  for (const auto& v : values) {
    if (text::toLower(v.name) == want) return &v;
  }
  return nullptr;
}

Result<std::string> RegistryKeyValues::getString(std::string_view name) const {
  const RegistryValue* v = find(name);
  if (v == nullptr) return fail(ErrRegistryNotFound);
  if (v->type != RegistryValue::Type::String) return fail(ErrRegistryWrongType);
  return v->str;
}

Result<uint32_t> RegistryKeyValues::getDWORD(std::string_view name) const {
  const RegistryValue* v = find(name);
  if (v == nullptr) return fail(ErrRegistryNotFound);
  if (v->type != RegistryValue::Type::DWORD) return fail(ErrRegistryWrongType);
  return v->dword;
}

Result<std::vector<std::string>> RegistryKeyValues::getMultiString(std::string_view name) const {
  const RegistryValue* v = find(name);
  if (v == nullptr) return fail(ErrRegistryNotFound);
  if (v->type != RegistryValue::Type::MultiString) return fail(ErrRegistryWrongType);
  return v->multi;
}

Result<std::string> Registry::getString(std::string_view key, std::string_view name) {
  auto values = readKey(key);
  if (!values) return fail(values.error());
  if (!*values) return fail(ErrRegistryNotFound);
  return (*values)->getString(name);
}

Result<uint32_t> Registry::getDWORD(std::string_view key, std::string_view name) {
  auto values = readKey(key);
  if (!values) return fail(values.error());
  if (!*values) return fail(ErrRegistryNotFound);
  return (*values)->getDWORD(name);
}

}  // namespace torvane::platform
