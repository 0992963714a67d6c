// This machine's answers for the Windows posture checks: the registry, WMI through COM, and
// the service control manager. The agent runs as LocalSystem, so machine-wide keys are read
// directly and signed-in users' settings from their hives under HKEY_USERS.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <utility>

#include <fmt/format.h>

#include "internal/base/win32_windows.hpp"
#include "internal/posture/windows_checks.hpp"

namespace torvane::posture {

namespace {

// Always the 64-bit view: the settings checked live there whatever the agent's build.
constexpr REGSAM kView = KEY_WOW64_64KEY;
// HKEY_USERS holds the loaded hives, a handful on any machine; the bound only guards the loop.
constexpr DWORD kMaxHives = 4096;
// Rows read from one query, and how long one row may take to arrive; a query that hangs
// beyond is cut off by the check's own limit.
constexpr int kMaxRows = 256;
constexpr long kRowWaitMs = 8000;

using Key = win32::RegKey;

HKEY rootKey(RegRoot root) {
  switch (root) {
    case RegRoot::LocalMachine: return HKEY_LOCAL_MACHINE;
    case RegRoot::Users: return HKEY_USERS;
    case RegRoot::CurrentUser: return HKEY_CURRENT_USER;
  }
  return HKEY_LOCAL_MACHINE;
}

LSTATUS openKey(RegRoot root, const std::string& key, REGSAM access, Key& out) {
  return ::RegOpenKeyExW(rootKey(root), win32::widen(key).c_str(), 0, access | kView, out.out());
}

// The value's type and bytes, or none when the key or value is missing.
std::optional<std::pair<DWORD, std::vector<BYTE>>> readValue(RegRoot root, const std::string& key,
                                                              const std::string& name) {
  Key h;
  if (openKey(root, key, KEY_QUERY_VALUE, h) != ERROR_SUCCESS) return std::nullopt;
  const std::wstring wname = win32::widen(name);
  // Sized once, read once more when the value grew in between.
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD type = 0, size = 0;
    if (::RegQueryValueExW(h.get(), wname.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    // Room for a terminator the stored data may lack.
    std::vector<BYTE> data(size + sizeof(wchar_t), 0);
    DWORD got = size;
    const LSTATUS rc = ::RegQueryValueExW(h.get(), wname.c_str(), nullptr, &type, data.data(), &got);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) return std::nullopt;
    data.resize(got);
    return std::make_pair(type, std::move(data));
  }
  return std::nullopt;
}

std::optional<uint64_t> regInt(RegRoot root, const std::string& key, const std::string& name) {
  auto v = readValue(root, key, name);
  if (!v) return std::nullopt;
  const auto& [type, data] = *v;
  if (type == REG_DWORD && data.size() >= sizeof(DWORD)) {
    DWORD d;
    std::memcpy(&d, data.data(), sizeof d);
    return d;
  }
  if (type == REG_QWORD && data.size() >= sizeof(uint64_t)) {
    uint64_t q;
    std::memcpy(&q, data.data(), sizeof q);
    return q;
  }
  return std::nullopt;
}

std::optional<std::string> regString(RegRoot root, const std::string& key, const std::string& name) {
  auto v = readValue(root, key, name);
  if (!v) return std::nullopt;
  const auto& [type, data] = *v;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  std::wstring w(data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(w.data(), data.data(), w.size() * sizeof(wchar_t));
  if (const size_t nul = w.find(L'\0'); nul != std::wstring::npos) w.resize(nul);
  return win32::narrow(w);
}

Status regOpen(RegRoot root, const std::string& key) {
  Key h;
  const LSTATUS rc = openKey(root, key, KEY_QUERY_VALUE, h);
  if (rc != ERROR_SUCCESS) return fail(win32::systemError("open registry key", static_cast<DWORD>(rc)));
  return ok();
}

std::vector<std::string> userHives() {
  std::vector<std::string> out;
  Key h;
  if (::RegOpenKeyExW(HKEY_USERS, nullptr, 0, KEY_ENUMERATE_SUB_KEYS | kView, h.out()) != ERROR_SUCCESS) return out;
  for (DWORD i = 0; i < kMaxHives; ++i) {
    wchar_t name[256];
    DWORD len = 256;
    const LSTATUS rc = ::RegEnumKeyExW(h.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) break;  // ERROR_NO_MORE_ITEMS at the end
    out.push_back(win32::narrow(std::wstring_view(name, len)));
  }
  return out;
}

// ---- WMI ----

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T** out() { return &p_; }
  T* get() const { return p_; }
  T* operator->() const { return p_; }

 private:
  T* p_ = nullptr;
};

class Bstr {
 public:
  explicit Bstr(const std::string& s) : b_(::SysAllocString(win32::widen(s).c_str())) {}
  ~Bstr() { ::SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return b_; }

 private:
  BSTR b_;
};

class Variant {
 public:
  Variant() { ::VariantInit(&v_); }
  ~Variant() { ::VariantClear(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT* out() { return &v_; }
  const VARIANT& get() const { return v_; }

 private:
  VARIANT v_;
};

// COM for this thread, for as long as the query runs. A thread that has COM already in
// another model still gets its queries answered; only our own initialisation is undone.
class ComThread {
 public:
  ComThread() : hr_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComThread() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComThread(const ComThread&) = delete;
  ComThread& operator=(const ComThread&) = delete;
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

std::string hresultText(HRESULT hr) {
  switch (static_cast<uint32_t>(hr)) {
    case 0x8004100E: return "invalid namespace";
    case 0x80041010: return "invalid class";
    case 0x80041003: return "access denied";
    case 0x80041017: return "invalid query";
    case 0x80041013: return "provider load failure";
    default: break;
  }
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    text = win32::narrow(std::wstring_view(buf, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
      text.pop_back();
    }
  }
  if (buf != nullptr) ::LocalFree(buf);
  if (text.empty()) return fmt::format("HRESULT {:#010x}", static_cast<uint32_t>(hr));
  return fmt::format("{} ({:#010x})", text, static_cast<uint32_t>(hr));
}

Error comError(std::string_view step, HRESULT hr) { return Error(fmt::format("{}: {}", step, hresultText(hr))); }

WmiValue valueOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_BSTR: return {std::nullopt, v.bstrVal != nullptr ? win32::narrow(v.bstrVal) : std::string()};
    case VT_I1: return {static_cast<uint64_t>(v.cVal), std::nullopt};
    case VT_UI1: return {v.bVal, std::nullopt};
    case VT_I2: return {static_cast<uint64_t>(v.iVal), std::nullopt};
    case VT_UI2: return {v.uiVal, std::nullopt};
    case VT_I4: return {static_cast<uint64_t>(v.lVal), std::nullopt};
    case VT_UI4: return {v.ulVal, std::nullopt};
    case VT_INT: return {static_cast<uint64_t>(v.intVal), std::nullopt};
    case VT_UINT: return {v.uintVal, std::nullopt};
    case VT_I8: return {static_cast<uint64_t>(v.llVal), std::nullopt};
    case VT_UI8: return {v.ullVal, std::nullopt};
    default: return {};
  }
}

Result<std::vector<WmiRow>> wmiQuery(const std::string& ns, const std::string& query,
                                     const std::vector<std::string>& properties) {
  ComThread com;
  if (!com.usable()) return fail(comError("CoInitializeEx", com.result()));
  ComPtr<IWbemLocator> locator;
  HRESULT hr = ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  reinterpret_cast<void**>(locator.out()));
  if (FAILED(hr)) return fail(comError("create WMI locator", hr));
  ComPtr<IWbemServices> services;
  const Bstr nsName(ns);
  hr = locator->ConnectServer(nsName.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.out());
  if (FAILED(hr)) return fail(comError(fmt::format("connect to {}", ns), hr));
  hr = ::CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) return fail(comError("set WMI proxy security", hr));
  ComPtr<IEnumWbemClassObject> rows;
  const Bstr wql("WQL");
  const Bstr text(query);
  hr = services->ExecQuery(wql.get(), text.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                           rows.out());
  if (FAILED(hr)) return fail(comError("run WMI query", hr));
  std::vector<WmiRow> out;
  for (int i = 0; i < kMaxRows; ++i) {
    ComPtr<IWbemClassObject> obj;
    ULONG got = 0;
    hr = rows->Next(kRowWaitMs, 1, obj.out(), &got);
    if (hr == WBEM_S_TIMEDOUT) return fail(Error("read WMI query results: no answer in time"));
    if (FAILED(hr)) return fail(comError("read WMI query results", hr));
    if (got == 0) break;  // WBEM_S_FALSE: no more rows
    WmiRow row;
    for (const auto& p : properties) {
      Variant v;
      const std::wstring name = win32::widen(p);
      if (FAILED(obj->Get(name.c_str(), 0, v.out(), nullptr, nullptr))) continue;
      row[p] = valueOf(v.get());
    }
    out.push_back(std::move(row));
  }
  return out;
}

// ---- services ----

class Service {
 public:
  explicit Service(SC_HANDLE h) : h_(h) {}
  ~Service() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

bool serviceRunning(const std::string& name) {
  Service scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (scm.get() == nullptr) return false;
  Service svc(::OpenServiceW(scm.get(), win32::widen(name).c_str(), SERVICE_QUERY_STATUS));
  if (svc.get() == nullptr) return false;
  SERVICE_STATUS status{};
  if (!::QueryServiceStatus(svc.get(), &status)) return false;
  return status.dwCurrentState == SERVICE_RUNNING;
}

WindowsSources systemSources() {
  return {regInt, regString, regOpen, userHives, wmiQuery, serviceRunning};
}

}  // namespace

std::shared_ptr<Manager> NewManager(const log::LoggerPtr& logger) {
  return std::make_shared<Manager>(std::make_shared<windowsCollector>(systemSources(), logger), logger);
}

}  // namespace torvane::posture
