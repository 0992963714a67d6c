#include "internal/platform/eventlog.hpp"

#include "internal/platform/registry.hpp"

namespace torvane::platform {
namespace {

// Sources are registered in the registry as Windows keeps them, on both systems.
constexpr std::string_view kSourcesKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

std::string sourceKey(std::string_view source) { return std::string(kSourcesKey) + std::string(source); }

}  // namespace

Status validEventSource(std::string_view source) {
  if (source.empty() || source.find_first_of("\\/") != std::string_view::npos ||
      source.find('\0') != std::string_view::npos) {
    return fail(Error("The name is invalid."));
  }
  return ok();
}

Status installEventSource(std::string_view source, std::string_view messageFile, uint32_t typesSupported) {
  if (auto st = validEventSource(source); !st) return st;
  auto reg = machineRegistry();
  std::string key = sourceKey(source);
  auto existing = reg->readKey(key);
  if (!existing) return fail(existing.error());
  if (*existing) return failf("{} registry key already exists", source);
  if (auto st = reg->createKey(key); !st) return st;
  if (auto st = reg->setString(key, "EventMessageFile", std::string(messageFile)); !st) return st;
  return reg->setDWORD(key, "TypesSupported", typesSupported);
}

Status removeEventSource(std::string_view source) {
  if (auto st = validEventSource(source); !st) return st;
  return machineRegistry()->deleteKey(sourceKey(source));
}

Result<std::optional<std::string>> eventSourceMessageFile(std::string_view source) {
  if (auto st = validEventSource(source); !st) return fail(st.error());
  auto kv = machineRegistry()->readKey(sourceKey(source));
  if (!kv) return fail(kv.error());
  if (!*kv) return std::optional<std::string>();
  auto file = (*kv)->getString("EventMessageFile");
  return std::optional<std::string>(file.value_or(""));
}

}  // namespace torvane::platform
