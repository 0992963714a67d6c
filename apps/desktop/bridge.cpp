#include "apps/desktop/bridge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "apps/desktop/openfolder.hpp"
#include "internal/base/text.hpp"
#include "internal/ipc/methods.hpp"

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

Result<Json> answer(const Status& st) {
  if (!st) return fail(st.error());
  return Json(nullptr);
}

template <class T>
Result<Json> answer(const Result<T>& r) {
  if (!r) return fail(r.error());
  return Json(*r);
}

// The page's arguments as a method's payload record: one argument per field, in the record's
// order and of its kind, each named in a message by its key.
template <class A>
Result<A> pageArgs(const Json& args) {
  A out{};
  if constexpr (!std::is_same_v<A, ipc::NoArgs>) {
    const Json fields = Json(A{});
    Json payload = Json::object();
    size_t n = 0;
    for (const auto& [key, empty] : fields.items()) {
      std::string what = key;
      std::replace(what.begin(), what.end(), '_', ' ');
      auto a = arg(args, n++, empty.type(), what);
      if (!a) return fail(a.error());
      payload[key] = *a;
    }
    if (auto st = ipc::decode(payload, out); !st) return fail(st.error());
  }
  return out;
}

// A method of the pipe's table that the pages call by its own name.
template <class M>
BoundMethod pipeMethod(const M& method) {
  return {method.spec.name, [&method](App& app, const Json& args) -> Result<Json> {
            auto payload = pageArgs<typename M::Args>(args);
            if (!payload) return fail(payload.error());
            return answer(app.call(method, *payload));
          }};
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
  // A switch the organisation decides comes as null: the save leaves it.
  const auto flag = [&](size_t n, std::string_view what) -> Result<std::optional<bool>> {
    if (args.is_array() && args.size() > n && args[n].is_null()) return std::optional<bool>();
    auto a = arg(args, n, Json::value_t::boolean, what);
    if (!a) return fail(a.error());
    return std::optional<bool>(a->get<bool>());
  };
  auto launch = flag(2, "launch on startup");
  if (!launch) return fail(launch.error());
  auto autoConnect = flag(3, "auto connect");
  if (!autoConnect) return fail(autoConnect.error());
  return answer(app.ApplySettings(level->get<std::string>(), pins, *launch, *autoConnect));
}

Result<Json> copyText(App& app, const Json& args) {
  auto t = arg(args, 0, Json::value_t::string, "text");
  if (!t) return fail(t.error());
  return answer(app.CopyText(t->get<std::string>()));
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
  static const std::vector<BoundMethod> table = [] {
    std::vector<BoundMethod> t = {
        {"ApplySettings", applySettings},
        {"CopyDiagnostics", [](App& a, const Json&) { return answer(a.CopyDiagnostics()); }},
        {"CopyText", copyText},
        {"ExportDiagnostics", exportDiagnostics},
        {"GetVersion", [](App& a, const Json&) -> Result<Json> { return toJson(a.GetVersion()); }},
        {"HideWindow",
         [](App& a, const Json&) -> Result<Json> {
           a.HideWindow();
           return Json(nullptr);
         }},
        {"OpenLogsFolder", [](App& a, const Json&) { return answer(a.OpenLogsFolder()); }},
        {"Quit",
         [](App& a, const Json&) -> Result<Json> {
           a.Quit();
           return Json(nullptr);
         }},
        {"ShowWindow",
         [](App& a, const Json&) -> Result<Json> {
           a.ShowWindow();
           return Json(nullptr);
         }},
        {"ShowWindowPath", showWindowPath},
        {"TailLogs", tailLogs},
    };
    ipc::forEachMethod([&](const auto& m) {
      if (m.spec.bound) t.push_back(pipeMethod(m));
    });
    std::sort(t.begin(), t.end(), [](const BoundMethod& x, const BoundMethod& y) { return x.name < y.name; });
    return t;
  }();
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
