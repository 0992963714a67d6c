#include "internal/base/text.hpp"
#include "internal/platform/registry.hpp"

namespace torvane::platform {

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
