#include "internal/state/accounts.hpp"

#include <algorithm>
#include <filesystem>

#include "internal/base/files.hpp"
#include "internal/state/crypto.hpp"
#include "internal/state/indexlock.hpp"
#include "internal/state/state.hpp"
#include "internal/state/statefile.hpp"

namespace torvane::state {

using json::always;
using json::omit;

TORVANE_RECORD_DEFINE(AccountSummary, "state.AccountSummary", [](auto& r, auto&& f) {
  f("id", r.ID, always);
  f("tenant_id", r.TenantID, omit);
  f("org_name", r.OrgName, omit);
  f("user_email", r.UserEmail, omit);
  f("enrollment_method", r.EnrollmentMethod, omit);
  f("created_at", r.CreatedAt, omit);
  f("last_used", r.LastUsed, omit);
})

TORVANE_RECORD_DEFINE(AccountsIndex, "state.AccountsIndex", [](auto& r, auto&& f) {
  f("version", r.Version, always);
  f("active_id", r.ActiveID, omit);
  f("accounts", r.Accounts, omit);
})

namespace {

constexpr std::string_view kIndexTmpFile = "accounts.json.tmp";
constexpr std::string_view kStateFile = "state.json";
constexpr std::string_view kStateTmpFile = "state.json.tmp";
constexpr std::string_view kCorruptSuffix = ".corrupt";

// A free name beside path ending in ".corrupt", so that an earlier damaged copy is kept too.
std::string corruptName(const std::string& path) {
  std::string name = path + std::string(kCorruptSuffix);
  for (int n = 2; files::exists(name); ++n) name = fmt::format("{}.{}{}", path, n, kCorruptSuffix);
  return name;
}

// A legacy file that can never be read would otherwise fail every index load, and with it
// every sign-in and connect, until someone removed it by hand. It is moved aside (not deleted),
// and the agent carries on without it.
Status moveLegacyAside(const std::string& path, const Error& why) {
  std::string aside = corruptName(path);
  // The attributes may already be plain; the rename below reports a real failure.
  (void)clearStateFileAttributes(path);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) return fail(systemError(fmt::format("rename {} {}", path, aside), ec.value()));
  logger()->warn("damaged legacy state file moved aside", {{"path", path}, {"moved_to", aside}, {"error", why}});
  return ok();
}

// Moves state.json of the single-account layout into its account folder and writes the first
// index. Any failure leaves accounts.json missing, so that it runs again at the next load.
Status migrateLegacyStateLocked(const std::string& stateDir, Clock& clock) REQUIRES(indexMu) {
  std::string indexPath = files::joinPath(stateDir, kAccountsIndexFile);
  std::error_code ec;
  auto found = std::filesystem::symlink_status(indexPath, ec);
  if (!ec) return ok();
  if (found.type() != std::filesystem::file_type::not_found) {
    return fail(wrap("stat accounts index", systemError(indexPath, ec.value())));
  }

  std::string legacyPath = files::joinPath(stateDir, kStateFile);
  auto raw = files::readFile(legacyPath);
  if (!raw) {
    if (errors::is(raw.error(), ErrNotExist)) return ok();
    return fail(wrap("read legacy state", raw.error()));
  }
  std::string plain = *raw;
  if (isStateEnvelope(*raw)) {
    auto opened = DecryptState(*raw, stateDir);
    if (!opened) {
      Error err = wrap("decrypt legacy state", opened.error());
      if (auto st = moveLegacyAside(legacyPath, err); !st) return fail(err);
      return ok();
    }
    plain = std::move(*opened);
  }
  auto s = parseAgentState(plain);
  if (!s) {
    Error err = wrap("parse legacy state", s.error());
    if (auto st = moveLegacyAside(legacyPath, err); !st) return fail(err);
    return ok();
  }

  std::string id = s->AgentID.empty() ? "legacy" : s->AgentID;
  std::string dir = accountDir(stateDir, id);
  if (auto st = files::mkdirAll(dir, 0700); !st) return fail(wrap("create account dir", st.error()));
  std::string tmp = files::joinPath(dir, kStateTmpFile);
  if (auto st = writeStateTmp(tmp, *raw); !st) return fail(wrap("write migrated state", st.error()));
  if (auto st = replaceStateFile(tmp, files::joinPath(dir, kStateFile), clock); !st) return st;

  AccountsIndex index;
  index.Version = 1;
  index.ActiveID = id;
  index.Accounts.push_back(AccountSummary{
      .ID = id,
      .TenantID = s->TenantID,
      .OrgName = s->OrgName,
      .UserEmail = s->UserEmail,
      .EnrollmentMethod = s->EnrollmentMethod,
      .CreatedAt = s->CreatedAt,
      .LastUsed = nowText(clock),
  });
  if (auto st = saveAccountsIndexLocked(stateDir, std::move(index), clock); !st) {
    return fail(wrap("save migrated index", st.error()));
  }
  // The index already holds the account; a legacy file that stays is only read again.
  (void)clearStateFileAttributes(legacyPath);
  (void)files::remove(legacyPath);
  return ok();
}

// Whether removing the account id (already out of the index) takes its folder along. Persist
// refuses a second identity of a taken folder, but an index that an earlier agent wrote, or one
// restored by hand, may still list another account of the same folder ("a/b" and "a_b"). The
// folder then goes only when the state in it is id's own: the other account's state stays,
// and so does a state that names no account or cannot be read, until the last account of the
// folder goes.
bool folderGoesWithLocked(const std::string& stateDir, const AccountsIndex& remaining, const std::string& id)
    REQUIRES(indexMu) {
  const std::string folder = sanitizeAccountID(id);
  const bool shared = std::any_of(remaining.Accounts.begin(), remaining.Accounts.end(),
                                  [&](const AccountSummary& a) { return sanitizeAccountID(a.ID) == folder; });
  if (!shared) return true;
  auto held = LoadStateForAccount(stateDir, id);
  return held && held->AgentID == id;
}

}  // namespace

Mutex indexMu;

const AccountSummary* AccountsIndex::FindAccount(std::string_view id) const {
  for (const auto& a : Accounts) {
    if (a.ID == id) return &a;
  }
  return nullptr;
}

AccountSummary* AccountsIndex::FindAccount(std::string_view id) {
  return const_cast<AccountSummary*>(std::as_const(*this).FindAccount(id));
}

void AccountsIndex::UpsertAccount(AccountSummary summary, Clock& clock) {
  if (summary.ID.empty()) return;
  if (summary.LastUsed.empty()) summary.LastUsed = nowText(clock);
  if (AccountSummary* old = FindAccount(summary.ID)) {
    auto keep = [](std::string& field, const std::string& previous) {
      if (field.empty()) field = previous;
    };
    keep(summary.CreatedAt, old->CreatedAt);
    keep(summary.TenantID, old->TenantID);
    keep(summary.OrgName, old->OrgName);
    keep(summary.UserEmail, old->UserEmail);
    keep(summary.EnrollmentMethod, old->EnrollmentMethod);
    *old = std::move(summary);
    return;
  }
  if (summary.CreatedAt.empty()) summary.CreatedAt = nowText(clock);
  Accounts.push_back(std::move(summary));
  std::stable_sort(Accounts.begin(), Accounts.end(),
                   [](const AccountSummary& a, const AccountSummary& b) { return a.ID < b.ID; });
}

bool AccountsIndex::RemoveAccountEntry(std::string_view id) {
  if (id.empty()) return false;
  auto removed = std::erase_if(Accounts, [&](const AccountSummary& a) { return a.ID == id; });
  if (ActiveID == id) ActiveID.clear();
  return removed > 0;
}

json::Json toJson(const AccountsIndex& index) {
  json::Json j;
  to_json(j, index);
  return j;
}

Result<AccountsIndex> parseAccountsIndex(std::string_view data) {
  AccountsIndex index;
  index.Version = 0;  // a file without one is version 1
  auto doc = json::parse(data);
  if (!doc) return fail(doc.error());
  if (auto st = json::decodeRecord(*doc, index); !st) return fail(st.error());
  if (index.Version == 0) index.Version = 1;
  return index;
}

Result<AccountsIndex> loadAccountsIndexLocked(const std::string& stateDir, Clock& clock) REQUIRES(indexMu) {
  if (auto st = migrateLegacyStateLocked(stateDir, clock); !st) return fail(wrap("migrate legacy state", st.error()));
  auto raw = files::readFile(files::joinPath(stateDir, kAccountsIndexFile));
  if (!raw) {
    if (errors::is(raw.error(), ErrNotExist)) return AccountsIndex{};
    return fail(wrap("read accounts index", raw.error()));
  }
  auto index = parseAccountsIndex(*raw);
  if (!index) return fail(wrap("parse accounts index", index.error()));
  return index;
}

Status saveAccountsIndexLocked(const std::string& stateDir, AccountsIndex index, Clock& clock) REQUIRES(indexMu) {
  if (index.Version == 0) index.Version = 1;
  if (auto st = files::mkdirAll(stateDir, 0700); !st) return fail(wrap("create state dir", st.error()));
  std::string data = json::marshalIndent(toJson(index), "", "  ");
  std::string tmp = files::joinPath(stateDir, kIndexTmpFile);
  if (auto st = writeStateTmp(tmp, data); !st) return fail(wrap("write tmp accounts index", st.error()));
  return replaceStateFile(tmp, files::joinPath(stateDir, kAccountsIndexFile), clock);
}

Result<AccountsIndex> LoadAccountsIndex(const std::string& stateDir, Clock& clock) {
  MutexLock lk(indexMu);
  return loadAccountsIndexLocked(stateDir, clock);
}

Status SaveAccountsIndex(const std::string& stateDir, const AccountsIndex& index, Clock& clock) {
  MutexLock lk(indexMu);
  return saveAccountsIndexLocked(stateDir, index, clock);
}

Status SetActiveAccount(const std::string& stateDir, const std::string& id, Clock& clock) {
  MutexLock lk(indexMu);
  auto index = loadAccountsIndexLocked(stateDir, clock);
  if (!index) return fail(index.error());
  AccountSummary* entry = index->FindAccount(id);
  if (entry == nullptr) return failf("account not found: {}", id);
  index->ActiveID = id;
  entry->LastUsed = nowText(clock);
  return saveAccountsIndexLocked(stateDir, std::move(*index), clock);
}

std::pair<std::string, Status> DeleteAccount(const std::string& stateDir, const std::string& id, Clock& clock) {
  MutexLock lk(indexMu);
  auto index = loadAccountsIndexLocked(stateDir, clock);
  if (!index) return {"", fail(index.error())};
  if (index->FindAccount(id) == nullptr) return {index->ActiveID, failf("account not found: {}", id)};
  bool wasActive = index->ActiveID == id;
  index->RemoveAccountEntry(id);
  if (wasActive && !index->Accounts.empty()) {
    // Greatest last_used wins; on a tie the first in list order; an entry without one loses.
    const AccountSummary* best = &index->Accounts.front();
    for (const auto& a : index->Accounts) {
      if (a.LastUsed > best->LastUsed) best = &a;
    }
    index->ActiveID = best->ID;
  }
  std::string active = index->ActiveID;
  const bool folderGoes = folderGoesWithLocked(stateDir, *index, id);
  if (auto st = saveAccountsIndexLocked(stateDir, std::move(*index), clock); !st) return {"", fail(st.error())};
  if (folderGoes) {
    std::error_code ec;
    std::filesystem::remove_all(accountDir(stateDir, id), ec);
  }
  return {active, ok()};
}

}  // namespace torvane::state
