// The machine's trust store on Windows: the local machine's "Root" certificate store. The
// folder, updater and bundle options describe the Linux store and mean nothing here; no change
// asks for the updater, so there is never an update to wait for.
#include "internal/trust/system_store.hpp"

#include <utility>

#include "internal/trust/certstore_windows.hpp"

namespace torvane::trust {
namespace {

using wincertstore::Location;

constexpr std::string_view kRootStore = "Root";

Result<std::vector<uint8_t>> derOf(const std::string& certPEM) {
  auto der = certificateDER(certPEM);
  if (!der) return fail(Error("invalid tenant trust certificate", der.error()));
  return der;
}

// The service account's own Root store must not keep a copy of the root: the machine's store
// alone decides, and a copy there would outlive a removal.
void dropUserCopy(const std::vector<uint8_t>& der) {
  (void)wincertstore::deleteHook(Location::CurrentUser, std::string(kRootStore), der);
}

}  // namespace

Result<std::string> SystemStore::pathFor(const std::string&) const {
  return fail("the Windows trust store keeps no file per root");
}

Status SystemStore::Install(const std::string& certPEM, const std::string&) {
  auto der = derOf(certPEM);
  if (!der) return fail(der.error());
  if (auto st = wincertstore::addHook(Location::LocalMachine, std::string(kRootStore), *der); !st) {
    return fail(wrap("install Windows tenant trust root", st.error()));
  }
  dropUserCopy(*der);
  return ok();
}

Status SystemStore::Remove(const std::string& certPEM, const std::string&) {
  auto der = derOf(certPEM);
  if (!der) return fail(der.error());
  if (auto deleted = wincertstore::deleteHook(Location::LocalMachine, std::string(kRootStore), *der); !deleted) {
    return fail(wrap("remove Windows tenant trust root", deleted.error()));
  }
  dropUserCopy(*der);
  return ok();
}

Result<bool> SystemStore::Verify(const std::string& certPEM, const std::string&) {
  auto der = derOf(certPEM);
  if (!der) return fail(der.error());
  auto present = wincertstore::containsHook(Location::LocalMachine, std::string(kRootStore), *der);
  if (!present) return fail(wrap("inspect Windows tenant trust root", present.error()));
  return *present;
}

}  // namespace torvane::trust
