#include "internal/webproxy/steering.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/webproxy/proxy_url.hpp"

namespace torvane::webproxy {

winINETUserSteering::winINETUserSteering(log::LoggerPtr logger, std::shared_ptr<winUserRegistry> reg,
                                         std::shared_ptr<winUserRecordStore> store)
    : logger_(logger ? std::move(logger) : log::Discard()), reg_(std::move(reg)), store_(std::move(store)) {}

std::vector<std::string> winINETUserSteering::sortedSIDsLocked() const {
  // std::map orders its keys byte by byte already.
  std::vector<std::string> out;
  for (const auto& [sid, rec] : records_) out.push_back(sid);
  return out;
}

Status winINETUserSteering::ensureLoadedLocked() {
  if (loaded_) return ok();
  auto all = store_->LoadAll();
  if (!all) return fail(wrap("load WinINET ownership records", all.error()));
  for (auto& r : *all) {
    if (!r.SID.empty()) records_[r.SID] = std::move(r);
  }
  loaded_ = true;
  return ok();
}

Status winINETUserSteering::Apply(const std::string& server) {
  MutexLock lock(mu_);
  if (auto st = ensureLoadedLocked(); !st) return st;
  auto sid = reg_->ActiveUserSID();
  if (!sid) return fail(wrap("resolve Windows interactive user for WinINET", sid.error()));

  for (const auto& other : sortedSIDsLocked()) {
    if (other == *sid) continue;
    if (auto st = revertLocked(other); !st && !st.error().is(errUserHiveNotLoaded)) {
      logger_->warn("failed to revert WinINET proxy for previous Windows user; will retry",
                    {{"sid", other}, {"error", st.error()}});
    }
  }

  winUserRecord record;
  bool firstApply = false;
  if (auto it = records_.find(*sid); it != records_.end()) {
    record = it->second;
  } else {
    auto current = reg_->ReadProxy(*sid);
    if (!current) return fail(Error(fmt::format("read WinINET settings for {}: {}", *sid, current.error().message()),
                                    current.error()));
    record.SID = *sid;
    record.Saved = *current;
    firstApply = true;
  }

  winUserRecord next = record;
  next.Applied = server;
  next.PendingRevert = false;
  // The record goes first: a user is never left steered without one that can undo it.
  if (auto st = store_->Save(next); !st) {
    return fail(Error(fmt::format("persist WinINET ownership record for {}: {}", *sid, st.error().message()), st.error()));
  }
  records_[*sid] = next;

  if (auto st = reg_->WriteProxy(*sid, {1, true, server, true}); !st) {
    if (auto rb = reg_->WriteProxy(*sid, next.Saved); !rb) {
      return fail(Error(fmt::format("set WinINET proxy for {}: {} (rollback failed: {})", *sid, st.error().message(),
                                    rb.error().message()),
                        st.error()));
    }
    reg_->NotifyChanged();
    if (store_->Delete(*sid)) records_.erase(*sid);
    return fail(Error(fmt::format("set WinINET proxy for {}: {}", *sid, st.error().message()), st.error()));
  }
  reg_->NotifyChanged();
  logger_->info("explicit web proxy applied via WinINET registry",
                {{"sid", *sid}, {"proxy_server", server}, {"first_apply", firstApply}});
  return ok();
}

Status winINETUserSteering::revertLocked(const std::string& sid) {
  auto it = records_.find(sid);
  if (it == records_.end()) return ok();
  if (auto st = reg_->WriteProxy(sid, it->second.Saved); !st) {
    if (st.error().is(errUserHiveNotLoaded)) {
      if (!it->second.PendingRevert) {
        winUserRecord pending = it->second;
        pending.PendingRevert = true;
        if (auto saved = store_->Save(pending); !saved) {
          return fail(Error(fmt::format("persist pending WinINET revert for {}: {}", sid, saved.error().message()),
                            saved.error()));
        }
        it->second.PendingRevert = true;
      }
      logger_->info("WinINET proxy revert deferred until the user's next logon", {{"sid", sid}});
      return fail(errUserHiveNotLoaded);
    }
    return fail(Error(fmt::format("restore WinINET settings for {}: {}", sid, st.error().message()), st.error()));
  }
  reg_->NotifyChanged();
  if (auto st = store_->Delete(sid); !st) {
    // The record stays, so a later revert writes the saved values once more.
    return fail(Error(fmt::format("delete WinINET ownership record for {}: {}", sid, st.error().message()), st.error()));
  }
  records_.erase(it);
  logger_->info("WinINET proxy restored for Windows user", {{"sid", sid}});
  return ok();
}

Status winINETUserSteering::Revert() {
  MutexLock lock(mu_);
  if (auto st = ensureLoadedLocked(); !st) return st;
  std::vector<std::string> failures;
  Error first("");
  for (const auto& sid : sortedSIDsLocked()) {
    if (auto st = revertLocked(sid); !st && !st.error().is(errUserHiveNotLoaded)) {
      if (failures.empty()) first = st.error();
      failures.push_back(st.error().message());
    }
  }
  if (failures.empty()) {
    logger_->info("explicit web proxy reverted to previous WinINET settings");
    return ok();
  }
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "\n") + f;
  return fail(Error(joined, first));
}

bool winINETUserSteering::ReconcileInteractiveUser(const std::string& server) {
  MutexLock lock(mu_);
  if (auto st = ensureLoadedLocked(); !st) {
    logger_->warn("cannot reconcile WinINET ownership records", {{"error", st.error()}});
    return false;
  }
  auto sid = reg_->ActiveUserSID();
  const std::string console = sid ? *sid : std::string();
  bool steered = false;
  for (const auto& recorded : sortedSIDsLocked()) {
    const winUserRecord& r = records_.at(recorded);
    if (!console.empty() && recorded == console && !server.empty() && !r.PendingRevert && r.Applied == server) {
      steered = true;
      continue;
    }
    if (auto st = revertLocked(recorded); !st && !st.error().is(errUserHiveNotLoaded)) {
      logger_->warn("failed to revert WinINET proxy during session reconcile; will retry",
                    {{"sid", recorded}, {"error", st.error()}});
    }
  }
  return steered;
}

std::vector<std::string> winINETUserSteering::PendingReverts() {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [sid, r] : records_) {
    if (r.PendingRevert) out.push_back(sid);
  }
  return out;
}

std::vector<std::string> winINETUserSteering::RetryPendingReverts() {
  MutexLock lock(mu_);
  if (auto st = ensureLoadedLocked(); !st) {
    logger_->warn("cannot retry pending WinINET reverts", {{"error", st.error()}});
    return {};
  }
  std::vector<std::string> still;
  for (const auto& sid : sortedSIDsLocked()) {
    if (!records_.at(sid).PendingRevert) continue;
    if (auto st = revertLocked(sid); !st) {
      still.push_back(sid);
      if (!st.error().is(errUserHiveNotLoaded)) {
        logger_->warn("failed to complete pending WinINET revert; will retry", {{"sid", sid}, {"error", st.error()}});
      }
    }
  }
  return still;
}

Manager::Manager(log::LoggerPtr logger, std::shared_ptr<winUserRegistry> reg, std::shared_ptr<winUserRecordStore> store,
                 Clock& clock)
    : reg_(reg), steering_(std::move(logger), reg, std::move(store)), clock_(clock) {}

Manager::~Manager() {
  life_.second();
  tasks_.wait();
}

Status Manager::Apply(const std::string& proxyURL) {
  auto server = WindowsProxyServerValue(proxyURL);
  if (!server) return fail(server.error());
  return steering_.Apply(*server);
}

Status Manager::Revert() { return steering_.Revert(); }
std::vector<std::string> Manager::PendingReverts() { return steering_.PendingReverts(); }
std::vector<std::string> Manager::RetryPendingReverts() { return steering_.RetryPendingReverts(); }

bool Manager::ReconcileInteractiveUser(const std::string& appliedProxyURL) {
  std::string server;
  if (!appliedProxyURL.empty()) {
    if (auto v = WindowsProxyServerValue(appliedProxyURL)) server = *v;
  }
  const bool steered = steering_.ReconcileInteractiveUser(server);
  retryPendingAfterLogon();
  return steered;
}

void Manager::retryPendingAfterLogon() {
  auto sid = reg_->ActiveUserSID();
  if (!sid) return;
  auto pending = steering_.PendingReverts();
  if (std::find(pending.begin(), pending.end(), *sid) == pending.end()) return;
  bool expected = false;
  if (!retrying_.compare_exchange_strong(expected, true)) return;
  // The user's settings often become reachable only some seconds after the logon itself.
  tasks_.go([this, user = *sid] {
    for (Duration delay : pendingRetryDelays) {
      if (!clock_.sleep(life_.first, delay)) break;
      auto still = steering_.RetryPendingReverts();
      if (std::find(still.begin(), still.end(), user) == still.end()) break;
    }
    retrying_.store(false);
  });
}

}  // namespace torvane::webproxy
