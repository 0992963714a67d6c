// The store's life and its background runs of the updater, the same on every system: only
// this machine's store asks for runs; the Windows store never does, so it waits for none.
#include "internal/trust/system_store.hpp"

#include <utility>

#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"

namespace torvane::trust {
namespace {

constexpr Duration kUpdaterLimit = std::chrono::minutes(10);

}  // namespace

SystemStore::SystemStore(SystemStoreOptions opts) : SystemStore(std::move(opts), withCancel(Context::background())) {}

SystemStore::SystemStore(SystemStoreOptions opts, std::pair<Context, CancelFunc> life)
    : opts_(std::move(opts)), life_(std::move(life.first)), stop_(std::move(life.second)) {}

SystemStore::~SystemStore() {
  stop_();
  tasks_.wait();
}

Status SystemStore::runUpdater(const Context& ctx) {
  // The updater's scratch files go in a folder of this run's own, removed however the run
  // ends: an updater killed as the agent stops runs none of its own clean-up.
  files::TempDir scratch("torvane-trust");
  process::Options po;
  if (!scratch.path().empty()) po.env = {"TMPDIR=" + scratch.path()};
  auto out = process::run(ctx, opts_.updater, opts_.updaterArgs, po);
  if (!out) return fail(out.error());
  if (!out->success()) {
    std::string detail(text::trimSpace(out->out));
    Error err = process::exitError(*out);
    if (detail.empty()) return fail(wrap(opts_.updater, err));
    return fail(Error(opts_.updater + ": " + err.message() + ": " + detail, err));
  }
  return ok();
}

void SystemStore::requestUpdate() {
  {
    MutexLock lock(mu_);
    wanted_ = true;
    if (running_) return;  // the running task sees the request when its run ends
    running_ = true;
  }
  tasks_.go([this] { updateLoop(); });
}

void SystemStore::updateLoop() {
  for (;;) {
    {
      MutexLock lock(mu_);
      if (!wanted_ || life_.isDone()) {
        wanted_ = false;
        running_ = false;
        cv_.notify_all();
        return;
      }
      wanted_ = false;
    }
    // Bounded, so that an updater that hangs cannot hold later changes' runs for good.
    auto [ctx, cancel] = withTimeout(life_, kUpdaterLimit);
    CancelGuard guard(cancel);
    if (auto st = runUpdater(ctx); !st && !life_.isDone() && opts_.onUpdaterError) {
      opts_.onUpdaterError(st.error());
    }
  }
}

bool SystemStore::waitUpdated(Duration limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&]() REQUIRES(mu_) { return !running_ && !wanted_; });
}

}  // namespace torvane::trust
