// Keeps the secure web gateway's inspection roots in the machine's trust store exactly as long
// as the configuration asks for them, and removes only roots it installed itself. Ownership is
// written to a small record in the state folder before a root is installed, so a crash between
// the two leaves a root that the next clean-up finds and removes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/trust/records.hpp"

namespace torvane::trust {

// The trust store the manager writes to.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual Status Install(const std::string& certPEM, const std::string& fingerprint) = 0;
  // A root that is not there is no error.
  virtual Status Remove(const std::string& certPEM, const std::string& fingerprint) = 0;
  // Whether the root is in the store.
  virtual Result<bool> Verify(const std::string& certPEM, const std::string& fingerprint) = 0;
};

// The outcome of one reconciliation.
struct State {
  std::string State;  // "active", "error", "unsupported" or "disabled"
  std::string Fingerprint;
  std::string Error;
};

// One entry of the ownership record.
struct storedCertificate {
  std::string Fingerprint;
  std::string Certificate;  // the PEM text exactly as received
  bool External = false;    // not owned: never removed
};

inline constexpr const char* kStateFileName = "tls-inspection-trust.json";

class Manager {
 public:
  // An empty stateDir or a null platform gives a manager that installs nothing.
  Manager(std::string stateDir, std::shared_ptr<Platform> platform);

  // Makes the trust's roots the installed managed roots; fails unless all are installed.
  Status Apply(const TLSInspectionTrust& trust) EXCLUDES(mu_);
  State ReconcileBundle(const TLSInspectionTrust& trust, bool enabled) EXCLUDES(mu_);
  // Retires the one recorded root with that fingerprint; none recorded is success.
  Status Revert(const std::string& fingerprint) EXCLUDES(mu_);
  // Removes every owned root and the record.
  Status Clear() EXCLUDES(mu_);

 private:
  // The steps of ReconcileBundle, in order; each answers the state to report when it failed.
  bool allPresentLocked(const std::vector<storedCertificate>& wanted) REQUIRES(mu_);
  // Records ownership of each wanted root before installing one that is missing.
  std::optional<State> installMissingLocked(std::vector<storedCertificate>& wanted,
                                            const std::vector<storedCertificate>& recorded) REQUIRES(mu_);
  std::optional<State> verifyInstalledLocked(const std::vector<storedCertificate>& wanted) REQUIRES(mu_);
  // Removes the recorded roots no longer wanted, except those the agent did not install.
  std::optional<State> retireUnwantedLocked(const std::vector<storedCertificate>& wanted,
                                            const std::vector<storedCertificate>& recorded) REQUIRES(mu_);
  Status removeOwnedLocked() REQUIRES(mu_);
  Status removeIfPresentLocked(const storedCertificate& entry) REQUIRES(mu_);
  Result<std::vector<storedCertificate>> loadStateLocked() REQUIRES(mu_);
  Status saveStateLocked(const std::vector<storedCertificate>& entries) REQUIRES(mu_);
  std::string statePath() const;

  const std::string stateDir_;
  const std::shared_ptr<Platform> platform_;
  Mutex mu_;
};

// Checks one root before anything is written: one PEM certificate and nothing else, no key
// material, a CA, and the expected fingerprint. Gives the computed fingerprint.
Result<std::string> validateCertificate(const std::string& certPEM, const std::string& expected);

// The DER bytes of a root that passed validateCertificate's PEM rules.
Result<std::vector<uint8_t>> certificateDER(const std::string& certPEM);

}  // namespace torvane::trust
