// The machine's trust store on this system: a root is a file in a folder of its own below
// /usr/local/share/ca-certificates, named by the SHA-256 of its DER bytes, and
// update-ca-certificates folds that folder into the system bundle that OpenSSL, GnuTLS and
// curl read.
//
// What this store cannot say: a certificate placed there is trusted for every purpose by
// every reader of the bundle; the store has no per-root purpose (no "TLS server
// authentication only" flag as the Windows Root store's properties have). So Install takes
// only a root whose own extensions make it a CA usable for TLS server authentication, and
// refuses anything else, which is as far as this store can restrict it. There is no
// per-user store to clean: the service runs as root and its own user store is the system's.
//
// The updater rebuilds every hashed link and the whole bundle and runs the distribution's
// hooks (a Java key store among them): on a busy machine that is tens of seconds, and
// sign-out and a configuration's apply must not wait for it. So a change edits the bundle
// itself at once (the root appended, or cut out), which is what OpenSSL, GnuTLS and curl
// read, and then asks for the updater on a task of the store's own; changes made while it
// runs are folded into one more run. Readers of the hashed folder alone see a change once
// that run ended.
//
// On Windows the store is the local machine's "Root" certificate store (system_store_windows.cpp);
// the options name this machine's files and programs and are not used there, and nothing runs
// in the background.
#pragma once

#include <condition_variable>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/task.hpp"
#include "internal/trust/manager.hpp"

namespace torvane::trust {

struct SystemStoreOptions {
  std::string folder = "/usr/local/share/ca-certificates/torvane";
  // Run after every change, with arguments only (never through a shell).
  std::string updater = "update-ca-certificates";
  std::vector<std::string> updaterArgs = {};
  // The bundle the updater writes. It keeps the last bundle when no certificate at all is
  // left to put in it, so a removal checks that the root is really gone from it.
  std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  // Told when a background run of the updater failed (the bundle keeps the edit made).
  std::function<void(const Error&)> onUpdaterError;
};

class SystemStore final : public Platform {
 public:
  explicit SystemStore(SystemStoreOptions opts = {});
  // Stops a run of the updater still going (the bundle stays as the changes left it).
  ~SystemStore() override;
  SystemStore(const SystemStore&) = delete;
  SystemStore& operator=(const SystemStore&) = delete;

  Status Install(const std::string& certPEM, const std::string& fingerprint) override;
  Status Remove(const std::string& certPEM, const std::string& fingerprint) override;
  Result<bool> Verify(const std::string& certPEM, const std::string& fingerprint) override;

  // Where the root's file lives (whether or not it is there).
  Result<std::string> pathFor(const std::string& certPEM) const;
  // Waits until no run of the updater is asked for or going, at most `limit`; false when
  // one still is.
  bool waitUpdated(Duration limit) EXCLUDES(mu_);

 private:
  SystemStore(SystemStoreOptions opts, std::pair<Context, CancelFunc> life);
  void requestUpdate() EXCLUDES(mu_);
  void updateLoop() EXCLUDES(mu_);
  Status runUpdater(const Context& ctx);
  Status editBundle(const std::string& pem, bool add) EXCLUDES(bundleMu_);

  const SystemStoreOptions opts_;
  const Context life_;
  const CancelFunc stop_;
  // Serialises this store's own edits of the bundle file.
  Mutex bundleMu_;
  Mutex mu_;
  std::condition_variable_any cv_;
  bool wanted_ GUARDED_BY(mu_) = false;   // a change since the last run started
  bool running_ GUARDED_BY(mu_) = false;  // the update task is alive
  TaskGroup tasks_;
};

}  // namespace torvane::trust
