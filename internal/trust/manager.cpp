#include "internal/trust/manager.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <openssl/x509v3.h>

#include "internal/api/records_trust_validation.hpp"
#include "internal/base/digest.hpp"
#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace torvane::trust {
namespace {

bool sameFingerprint(std::string_view a, std::string_view b) { return text::toLower(a) == text::toLower(b); }

bool wantedHas(const std::vector<storedCertificate>& wanted, std::string_view fingerprint) {
  return std::any_of(wanted.begin(), wanted.end(),
                     [&](const storedCertificate& w) { return sameFingerprint(w.Fingerprint, fingerprint); });
}

const storedCertificate* findStoredEntry(const std::vector<storedCertificate>& entries, const storedCertificate& w) {
  for (const auto& e : entries) {
    if (sameFingerprint(e.Fingerprint, w.Fingerprint) && e.Certificate == w.Certificate) return &e;
  }
  return nullptr;
}

std::vector<storedCertificate> unionEntries(const std::vector<storedCertificate>& primary,
                                            const std::vector<storedCertificate>& secondary) {
  std::vector<storedCertificate> out = primary;
  for (const auto& e : secondary) {
    if (!wantedHas(out, e.Fingerprint)) out.push_back(e);
  }
  return out;
}

bool sameStoredEntries(const std::vector<storedCertificate>& left, const std::vector<storedCertificate>& right) {
  if (left.size() != right.size()) return false;
  return std::all_of(right.begin(), right.end(), [&](const auto& r) { return findStoredEntry(left, r) != nullptr; });
}

State stateOf(std::string state, std::string fingerprint, std::string error = {}) {
  return State{std::move(state), std::move(fingerprint), std::move(error)};
}

// The record keeps the older single-root form readable: a file written by an earlier version
// names one owned root.
Result<std::vector<storedCertificate>> decodeState(std::string_view data) {
  auto parsed = json::parse(data);
  if (!parsed) return fail(parsed.error());
  const json::Json& j = *parsed;
  if (!j.is_object()) return fail("tenant trust state is not an object");
  auto str = [&](const json::Json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::vector<storedCertificate> out;
  if (auto it = j.find("certificates"); it != j.end() && it->is_array() && !it->empty()) {
    for (const auto& e : *it) {
      if (!e.is_object()) return fail("tenant trust state entry is not an object");
      auto ext = e.find("external");
      out.push_back({str(e, "fingerprint"), str(e, "certificate"), ext != e.end() && ext->is_boolean() && ext->get<bool>()});
    }
    return out;
  }
  if (std::string fp = str(j, "fingerprint"); !fp.empty()) out.push_back({fp, str(j, "certificate"), false});
  return out;
}

std::string encodeState(const std::vector<storedCertificate>& entries) {
  json::Json j = json::Json::object();
  if (!entries.empty()) {
    json::Json list = json::Json::array();
    for (const auto& e : entries) {
      json::Json item = json::Json::object();
      item["fingerprint"] = e.Fingerprint;
      item["certificate"] = e.Certificate;
      if (e.External) item["external"] = true;
      list.push_back(std::move(item));
    }
    j["certificates"] = std::move(list);
  }
  return json::marshal(j);
}

}  // namespace

Result<std::vector<uint8_t>> certificateDER(const std::string& certPEM) {
  std::string_view rest;
  auto block = api::decodePEM(certPEM, rest);
  if (!block || !text::trimSpace(rest).empty() || block->type != "CERTIFICATE") {
    return fail("tenant trust bundle must contain exactly one PEM certificate");
  }
  return std::move(block->bytes);
}

Result<std::string> validateCertificate(const std::string& certPEM, const std::string& expected) {
  if (certPEM.find("PRIVATE KEY") != std::string::npos) {
    return fail("tenant trust bundle must not contain private key material");
  }
  auto der = certificateDER(certPEM);
  if (!der) return fail(der.error());
  auto cert = api::parseCertificate(*der);
  if (!cert) return fail(wrap("parse tenant trust certificate", cert.error()));
  const uint32_t flags = X509_get_extension_flags(cert->get());
  if (!(flags & EXFLAG_CA)) return fail("tenant trust certificate is not a CA");
  if (!(flags & EXFLAG_BCONS)) return fail("tenant trust certificate lacks CA basic constraints");
  std::string got = "sha256:" + digest::sha256Hex(std::span<const uint8_t>(*der));
  if (text::toLower(text::trimSpace(expected)) != got) {
    return failf("tenant trust fingerprint mismatch: expected {}, got {}", expected, got);
  }
  return got;
}

Manager::Manager(std::string stateDir, std::shared_ptr<Platform> platform)
    : stateDir_(std::move(stateDir)), platform_(std::move(platform)) {}

std::string Manager::statePath() const { return files::joinPath(stateDir_, kStateFileName); }

Status Manager::Apply(const TLSInspectionTrust& trust) {
  State st = ReconcileBundle(trust, true);
  if (st.State == "active") return ok();
  if (st.State == "unsupported") return fail(Error(st.Error, ErrTLSInspectionTrustUnsupported));
  if (!st.Error.empty()) return fail(st.Error);
  return failf("tenant trust reconciliation ended in state {}", st.State);
}

State Manager::ReconcileBundle(const TLSInspectionTrust& trust, bool enabled) {
  MutexLock lock(mu_);
  if (!enabled) {
    if (auto st = removeOwnedLocked(); !st) return stateOf("error", "", st.error().message());
    return stateOf("disabled", "");
  }
  if (stateDir_.empty() || !platform_) {
    return stateOf("unsupported", "", "tenant trust store is unavailable on this platform");
  }

  // Every root is checked before anything is read or written: one bad root changes nothing.
  std::vector<storedCertificate> wanted;
  for (const auto& entry : trust.Entries()) {
    auto fp = validateCertificate(entry.CertificatePEM, entry.Fingerprint);
    if (!fp) return stateOf("error", "", fp.error().message());
    wanted.push_back({*fp, entry.CertificatePEM, false});
  }

  // A damaged record must not block installing what the configuration asks for.
  std::vector<storedCertificate> recorded;
  if (auto loaded = loadStateLocked()) recorded = std::move(*loaded);

  for (auto& w : wanted) {
    if (const auto* r = findStoredEntry(recorded, w)) w.External = r->External;
  }

  if (sameStoredEntries(recorded, wanted) && allPresentLocked(wanted)) {
    return stateOf("active", wanted.front().Fingerprint);
  }
  if (auto failed = installMissingLocked(wanted, recorded)) return *failed;
  if (auto failed = verifyInstalledLocked(wanted)) return *failed;
  if (auto failed = retireUnwantedLocked(wanted, recorded)) return *failed;

  if (auto st = saveStateLocked(wanted); !st) {
    return stateOf("error", wanted.front().Fingerprint, "persist tenant trust state: " + st.error().message());
  }
  return stateOf("active", wanted.front().Fingerprint);
}

bool Manager::allPresentLocked(const std::vector<storedCertificate>& wanted) {
  for (const auto& w : wanted) {
    auto present = platform_->Verify(w.Certificate, w.Fingerprint);
    if (!present || !*present) return false;
  }
  return true;
}

std::optional<State> Manager::installMissingLocked(std::vector<storedCertificate>& wanted,
                                                   const std::vector<storedCertificate>& recorded) {
  for (size_t i = 0; i < wanted.size(); ++i) {
    auto& w = wanted[i];
    if (findStoredEntry(recorded, w) != nullptr) {
      auto present = platform_->Verify(w.Certificate, w.Fingerprint);
      if (present && *present) continue;
    }
    w.External = false;
    std::vector<storedCertificate> upTo(wanted.begin(), wanted.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    std::vector<storedCertificate> others;
    for (const auto& r : recorded) {
      if (!wantedHas(wanted, r.Fingerprint)) others.push_back(r);
    }
    if (auto st = saveStateLocked(unionEntries(upTo, others)); !st) {
      return stateOf("error", w.Fingerprint, "persist tenant trust ownership: " + st.error().message());
    }
    if (auto st = platform_->Install(w.Certificate, w.Fingerprint); !st) {
      return stateOf("error", w.Fingerprint, "install tenant trust root: " + st.error().message());
    }
  }
  return std::nullopt;
}

std::optional<State> Manager::verifyInstalledLocked(const std::vector<storedCertificate>& wanted) {
  for (const auto& w : wanted) {
    auto present = platform_->Verify(w.Certificate, w.Fingerprint);
    if (!present) {
      return stateOf("error", w.Fingerprint, "verify installed tenant trust root: " + present.error().message());
    }
    if (!*present) {
      return stateOf("error", w.Fingerprint, "installed tenant trust root was not found in the platform trust store");
    }
  }
  return std::nullopt;
}

std::optional<State> Manager::retireUnwantedLocked(const std::vector<storedCertificate>& wanted,
                                                   const std::vector<storedCertificate>& recorded) {
  for (size_t i = 0; i < recorded.size(); ++i) {
    const auto& r = recorded[i];
    if (wantedHas(wanted, r.Fingerprint) || r.External) continue;
    if (auto st = removeIfPresentLocked(r); !st) {
      // The roots not yet removed stay owned, so the next reconciliation or Clear retries them.
      std::vector<storedCertificate> keep = wanted;
      for (size_t k = i; k < recorded.size(); ++k) {
        if (!wantedHas(wanted, recorded[k].Fingerprint) && !recorded[k].External) keep.push_back(recorded[k]);
      }
      (void)saveStateLocked(keep);
      return stateOf("error", wanted.front().Fingerprint, "remove previous tenant trust root: " + st.error().message());
    }
  }
  return std::nullopt;
}

Status Manager::Revert(const std::string& fingerprint) {
  if (text::trimSpace(fingerprint).empty() || stateDir_.empty() || !platform_) return ok();
  MutexLock lock(mu_);
  auto recorded = loadStateLocked();
  if (!recorded) {
    if (recorded.error().is(ErrNotExist)) return ok();
    return fail(wrap("read tenant trust state", recorded.error()));
  }
  auto it = std::find_if(recorded->begin(), recorded->end(),
                         [&](const storedCertificate& e) { return sameFingerprint(e.Fingerprint, fingerprint); });
  if (it == recorded->end()) return ok();
  if (!it->External) {
    if (auto st = removeIfPresentLocked(*it); !st) return fail(wrap("remove tenant trust root", st.error()));
  }
  recorded->erase(it);
  if (!recorded->empty()) return saveStateLocked(*recorded);
  return files::remove(statePath());
}

Status Manager::Clear() {
  MutexLock lock(mu_);
  return removeOwnedLocked();
}

Status Manager::removeOwnedLocked() {
  if (stateDir_.empty() || !platform_) return ok();
  auto recorded = loadStateLocked();
  if (!recorded) {
    if (recorded.error().is(ErrNotExist)) return ok();
    return fail(wrap("read tenant trust state", recorded.error()));
  }
  for (const auto& e : *recorded) {
    if (e.External) continue;
    if (auto st = removeIfPresentLocked(e); !st) return fail(wrap("remove tenant trust root", st.error()));
  }
  return files::remove(statePath());
}

Status Manager::removeIfPresentLocked(const storedCertificate& entry) {
  auto present = platform_->Verify(entry.Certificate, entry.Fingerprint);
  if (!present) return fail(wrap("verify tenant trust root before removal", present.error()));
  if (!*present) return ok();
  return platform_->Remove(entry.Certificate, entry.Fingerprint);
}

Result<std::vector<storedCertificate>> Manager::loadStateLocked() {
  auto data = files::readFile(statePath(), 4u << 20);
  if (!data) return fail(data.error());
  return decodeState(*data);
}

Status Manager::saveStateLocked(const std::vector<storedCertificate>& entries) {
  // The record names what the agent may delete from the trust store: only root may change it.
  if (auto st = files::mkdirAll(stateDir_, 0700); !st) return st;
  files::WriteOptions opts;
  opts.mode = 0600;
  return files::writeAtomic(statePath(), encodeState(entries), opts);
}

}  // namespace torvane::trust
