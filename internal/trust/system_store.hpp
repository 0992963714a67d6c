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
#pragma once

#include <string>
#include <vector>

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
};

class SystemStore final : public Platform {
 public:
  explicit SystemStore(SystemStoreOptions opts = {});
  Status Install(const std::string& certPEM, const std::string& fingerprint) override;
  Status Remove(const std::string& certPEM, const std::string& fingerprint) override;
  Result<bool> Verify(const std::string& certPEM, const std::string& fingerprint) override;

  // Where the root's file lives (whether or not it is there).
  Result<std::string> pathFor(const std::string& certPEM) const;

 private:
  Status refresh();
  Status dropFromBundle(const std::string& certPEM);
  const SystemStoreOptions opts_;
};

}  // namespace torvane::trust
