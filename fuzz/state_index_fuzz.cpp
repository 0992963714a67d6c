// accounts.json as arbitrary bytes: decoding never crashes, what decodes is written back to
// text that decodes the same, and every account identifier maps to a folder name that stays
// inside the accounts folder.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/base/json.hpp"
#include "internal/state/accounts.hpp"
#include "internal/state/state.hpp"

namespace {

bool safeFolderName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane;
  auto index = state::parseAccountsIndex(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!index) return 0;
  for (const auto& a : index->Accounts) {
    if (!safeFolderName(state::sanitizeAccountID(a.ID))) std::abort();
  }
  if (!safeFolderName(state::sanitizeAccountID(index->ActiveID))) std::abort();

  auto back = state::parseAccountsIndex(json::marshalIndent(state::toJson(*index), "", "  "));
  if (!back) std::abort();
  auto again = state::parseAccountsIndex(json::marshal(state::toJson(*back)));
  if (!again || again->ActiveID != back->ActiveID || again->Accounts != back->Accounts) std::abort();

  state::AccountsIndex copy = *back;
  if (!copy.Accounts.empty()) {
    std::string id = copy.Accounts.front().ID;
    copy.UpsertAccount({.ID = id, .OrgName = "o"});
    if (!id.empty() && copy.FindAccount(id) == nullptr) std::abort();
    copy.RemoveAccountEntry(id);
    if (!id.empty() && copy.FindAccount(id) != nullptr) std::abort();
  }
  return 0;
}
