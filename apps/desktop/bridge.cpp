#include "apps/desktop/bridge.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "apps/desktop/openfolder.hpp"
#include "internal/base/text.hpp"

namespace torvane::desktop {

namespace {

using json::Json;

// The n-th argument with the wanted JSON kind; the page gets a message naming the method.
Result<Json> arg(const Json& args, size_t n, Json::value_t kind, std::string_view what) {
  if (!args.is_array() || args.size() <= n) return failf("missing argument {} ({})", n + 1, what);
  const Json& a = args[n];
  const bool okKind = a.type() == kind || (kind == Json::value_t::number_integer && a.is_number_integer());
  if (!okKind) return failf("argument {} ({}) has the wrong type", n + 1, what);
  return a;
}

Result<Json> none(const Status& st) {
  if (!st) return fail(st.error());
  return Json(nullptr);
}

template <class T>
Result<Json> record(const Result<T>& r) {
  if (!r) return fail(r.error());
  return Json(*r);
}

Result<Json> applySettings(App& app, const Json& args) {
  auto level = arg(args, 0, Json::value_t::string, "log level");
  if (!level) return fail(level.error());
  std::optional<std::vector<std::string>> pins;
  if (args.is_array() && args.size() > 1 && !args[1].is_null()) {
    if (!args[1].is_array()) return failf("argument 2 (pins) has the wrong type");
    pins.emplace();
    for (const auto& p : args[1]) {
      if (!p.is_string()) return failf("argument 2 (pins) has the wrong type");
      pins->push_back(p.get<std::string>());
    }
  }
  auto launch = arg(args, 2, Json::value_t::boolean, "launch on startup");
  if (!launch) return fail(launch.error());
  auto autoConnect = arg(args, 3, Json::value_t::boolean, "auto connect");
  if (!autoConnect) return fail(autoConnect.error());
  return none(app.ApplySettings(level->get<std::string>(), pins, launch->get<bool>(), autoConnect->get<bool>()));
}

Result<Json> selectExitNode(App& app, const Json& args) {
  auto id = arg(args, 0, Json::value_t::string, "exit node id");
  if (!id) return fail(id.error());
  return none(app.SelectExitNode(id->get<std::string>()));
}

Result<Json> setExitNodeEnabled(App& app, const Json& args) {
  auto on = arg(args, 0, Json::value_t::boolean, "enabled");
  if (!on) return fail(on.error());
  return none(app.SetExitNodeEnabled(on->get<bool>()));
}

Result<Json> copyText(App& app, const Json& args) {
  auto t = arg(args, 0, Json::value_t::string, "text");
  if (!t) return fail(t.error());
  return none(app.CopyText(t->get<std::string>()));
}

Result<Json> showWindowPath(App& app, const Json& args) {
  auto p = arg(args, 0, Json::value_t::string, "path");
  if (!p) return fail(p.error());
  app.ShowWindowPath(p->get<std::string>());
  return Json(nullptr);
}

Result<Json> tailLogs(App& app, const Json& args) {
  auto n = arg(args, 0, Json::value_t::number_integer, "line count");
  if (!n) return fail(n.error());
  auto t = app.TailLogs(n->get<int64_t>());
  if (!t) return fail(t.error());
  return Json(*t);
}

Result<Json> exportDiagnostics(App& app, const Json&) {
  auto p = app.ExportDiagnostics();
  if (!p) return fail(p.error());
  return Json(*p);
}

}  // namespace

const std::vector<BoundMethod>& boundMethods() {
  static const std::vector<BoundMethod> table = {
      {"ApplySettings", applySettings},
      {"CancelUpdate", [](App& a, const Json&) { return none(a.CancelUpdate()); }},
      {"CheckForUpdate", [](App& a, const Json&) { return none(a.CheckForUpdate()); }},
      {"CopyDiagnostics", [](App& a, const Json&) { return none(a.CopyDiagnostics()); }},
      {"CopyText", copyText},
      {"ExportDiagnostics", exportDiagnostics},
      {"FarwayStatus", [](App& a, const Json&) { return record(a.FarwayStatus()); }},
      {"GetSettings", [](App& a, const Json&) { return record(a.GetSettings()); }},
      {"GetStatus", [](App& a, const Json&) { return record(a.GetStatus()); }},
      {"GetVersion", [](App& a, const Json&) -> Result<Json> { return toJson(a.GetVersion()); }},
      {"HideWindow",
       [](App& a, const Json&) -> Result<Json> {
         a.HideWindow();
         return Json(nullptr);
       }},
      {"InstallUpdate", [](App& a, const Json&) { return none(a.InstallUpdate()); }},
      {"ListAccounts", [](App& a, const Json&) { return record(a.ListAccounts()); }},
      {"LoginStatus", [](App& a, const Json&) { return record(a.LoginStatus()); }},
      {"Logout", [](App& a, const Json&) { return none(a.Logout()); }},
      {"OpenLogsFolder", [](App& a, const Json&) { return none(a.OpenLogsFolder()); }},
      {"Quit",
       [](App& a, const Json&) -> Result<Json> {
         a.Quit();
         return Json(nullptr);
       }},
      {"RefreshPolicy", [](App& a, const Json&) { return none(a.RefreshPolicy()); }},
      {"SelectExitNode", selectExitNode},
      {"SetExitNodeEnabled", setExitNodeEnabled},
      {"ShowWindow",
       [](App& a, const Json&) -> Result<Json> {
         a.ShowWindow();
         return Json(nullptr);
       }},
      {"ShowWindowPath", showWindowPath},
      {"Start", [](App& a, const Json&) { return none(a.Start()); }},
      {"StartLogin", [](App& a, const Json&) { return record(a.StartLogin()); }},
      {"Stop", [](App& a, const Json&) { return none(a.Stop()); }},
      {"TailLogs", tailLogs},
  };
  return table;
}

Result<json::Json> callBound(App& app, std::string_view method, const json::Json& args) {
  const auto& table = boundMethods();
  auto it = std::find_if(table.begin(), table.end(), [&](const BoundMethod& m) { return m.name == method; });
  if (it == table.end()) return failf("no bound method {}", text::quote(method));
  return it->call(app, args);
}

std::string bridgeScript() {
  // Each call posts {id, method, args} and waits for the shell's answer {ok, value|error};
  // a failure rejects with the error's text, as the pages expect.
  std::string names;
  for (const auto& m : boundMethods()) {
    if (!names.empty()) names += ",";
    names += text::quote(m.name);
  }
  return fmt::format(R"JS((function () {{
  if (window.torvane) return;
  const channel = window.webkit.messageHandlers[{channel}];
  function call(method, args) {{
    return channel.postMessage(JSON.stringify({{ method: method, args: args }})).then(function (answer) {{
      const a = JSON.parse(answer);
      if (!a.ok) throw a.error;
      return a.value;
    }});
  }}
  const app = {{}};
  [{names}].forEach(function (name) {{
    app[name] = function () {{ return call(name, Array.prototype.slice.call(arguments)); }};
  }});
  const runtime = {{
    BrowserOpenURL: function (url) {{ return call("$BrowserOpenURL", [String(url)]); }},
    WindowMinimise: function () {{ return call("$WindowMinimise", []); }},
    WindowStartMove: function (x, y) {{ return call("$WindowStartMove", [Math.round(x), Math.round(y)]); }},
    WindowHide: function () {{ return call("HideWindow", []); }},
    Quit: function () {{ return call("Quit", []); }},
  }};
  Object.freeze(app);
  Object.freeze(runtime);
  Object.defineProperty(window, "torvane", {{ value: Object.freeze({{ App: app, runtime: runtime }}) }});
}})();
)JS",
                     fmt::arg("channel", text::quote(kBridgeChannel)), fmt::arg("names", names));
}

}  // namespace torvane::desktop
