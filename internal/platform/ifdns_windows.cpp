#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/base/win32_windows.hpp"
#include "internal/platform/ifdns.hpp"

// The calls that change an interface are looked up at first use rather than imported: a
// program importing a function its iphlpapi.dll lacks does not start at all, and Wine has none
// of them (nor does the compiler's SDK declare SetInterfaceDnsSettings, whose settings record
// is written out below as the IP Helper defines it). Without them a change fails naming the
// function. Under Wine every change is refused before it is tried, so that a test run never
// reaches the network of the computer Wine runs on.
namespace torvane::platform::ifdns {
namespace {

// The IP Helper's DNS_INTERFACE_SETTINGS (version 1).
struct DnsInterfaceSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
constexpr ULONG kDnsSettingsVersion1 = 0x0001;
constexpr ULONG64 kDnsSettingIPv6 = 0x0001;
constexpr ULONG64 kDnsSettingNameServer = 0x0002;
constexpr ULONG64 kDnsSettingSearchList = 0x0004;

using SetInterfaceDnsSettingsFn = DWORD(WINAPI*)(GUID, const DnsInterfaceSettings*);
using GetIpInterfaceEntryFn = decltype(&::GetIpInterfaceEntry);
using SetIpInterfaceEntryFn = decltype(&::SetIpInterfaceEntry);
using DnsFlushResolverCacheFn = BOOL(WINAPI*)();

template <typename F>
F lookUp(HMODULE dll, const char* name) {
  return dll == nullptr ? nullptr : reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(dll, name)));
}

struct Calls {
  SetInterfaceDnsSettingsFn setDns = nullptr;
  GetIpInterfaceEntryFn getInterface = nullptr;
  SetIpInterfaceEntryFn setInterface = nullptr;
};

const Calls& calls() {
  static const Calls c = [] {
    // Imported by this program for the table readers, so it is loaded already.
    HMODULE dll = ::GetModuleHandleW(L"iphlpapi.dll");
    return Calls{lookUp<SetInterfaceDnsSettingsFn>(dll, "SetInterfaceDnsSettings"),
                 lookUp<GetIpInterfaceEntryFn>(dll, "GetIpInterfaceEntry"),
                 lookUp<SetIpInterfaceEntryFn>(dll, "SetIpInterfaceEntry")};
  }();
  return c;
}

// Fails when the function is missing or the process runs under Wine; nothing was tried then.
Status mayCall(const void* fn, std::string_view name) {
  if (fn == nullptr) return failf("{}: not offered by this system's IP Helper", name);
  if (win32::runningUnderWine()) {
    return failf("{}: refused under Wine, whose changes would reach the network of the computer it runs on", name);
  }
  return ok();
}

NET_LUID luidFrom(uint64_t v) {
  NET_LUID l;
  l.Value = v;
  return l;
}

ADDRESS_FAMILY afOf(Family f) { return f == Family::v6 ? AF_INET6 : AF_INET; }

}  // namespace

Result<uint64_t> luidOf(uint32_t ifindex) {
  NET_LUID luid{};
  if (DWORD rc = ::ConvertInterfaceIndexToLuid(ifindex, &luid); rc != NO_ERROR) {
    return fail(win32::systemError(fmt::format("interface {}", ifindex), rc));
  }
  return uint64_t{luid.Value};
}

Status setServers(uint64_t luid, Family family, const std::vector<std::string>& servers) {
  const auto& c = calls();
  if (auto st = mayCall(reinterpret_cast<const void*>(c.setDns), "SetInterfaceDnsSettings"); !st) return st;
  const NET_LUID l = luidFrom(luid);
  GUID guid{};
  if (DWORD rc = ::ConvertInterfaceLuidToGuid(&l, &guid); rc != NO_ERROR) {
    return fail(win32::systemError("ConvertInterfaceLuidToGuid", rc));
  }
  std::wstring nameServers = win32::widen(text::join(servers, ","));
  std::wstring searchList;
  DnsInterfaceSettings s{};
  s.Version = kDnsSettingsVersion1;
  s.Flags = kDnsSettingNameServer | kDnsSettingSearchList | (family == Family::v6 ? kDnsSettingIPv6 : 0);
  s.NameServer = nameServers.data();
  s.SearchList = searchList.data();
  if (DWORD rc = c.setDns(guid, &s); rc != NO_ERROR) return fail(win32::systemError("SetInterfaceDnsSettings", rc));
  return ok();
}

Status setMetric(uint64_t luid, Family family, uint32_t metric) {
  const auto& c = calls();
  if (auto st = mayCall(reinterpret_cast<const void*>(c.getInterface), "GetIpInterfaceEntry"); !st) {
    return fail(Error(st.error().message(), ErrQuery));
  }
  if (auto st = mayCall(reinterpret_cast<const void*>(c.setInterface), "SetIpInterfaceEntry"); !st) return st;
  MIB_IPINTERFACE_ROW row{};
  row.Family = afOf(family);
  row.InterfaceLuid = luidFrom(luid);
  if (DWORD rc = c.getInterface(&row); rc != NO_ERROR) {
    return fail(Error(win32::systemError("GetIpInterfaceEntry", rc).message(), ErrQuery));
  }
  row.UseAutomaticMetric = FALSE;
  row.Metric = metric;
  // The row as read carries a prefix length that the set call refuses for IPv4.
  if (family == Family::v4) row.SitePrefixLength = 0;
  if (DWORD rc = c.setInterface(&row); rc != NO_ERROR) return fail(win32::systemError("SetIpInterfaceEntry", rc));
  return ok();
}

// Loaded at first use: only the steering needs the DNS client's library.
Status flushResolverCache() {
  static const DnsFlushResolverCacheFn flush = [] {
    return lookUp<DnsFlushResolverCacheFn>(::LoadLibraryW(L"dnsapi.dll"), "DnsFlushResolverCache");
  }();
  if (flush == nullptr) return fail("DnsFlushResolverCache: not offered by this system's DNS client");
  if (!flush()) return fail(win32::systemError("DnsFlushResolverCache", ::GetLastError()));
  return ok();
}

}  // namespace torvane::platform::ifdns
