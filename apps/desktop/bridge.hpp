// The pages' view of the App: every bound method by its name, called with the page's
// arguments as a JSON array and answered with a JSON value (null for none). The shell runs
// each call off its own thread and hands the answer back through its loop; the script it
// injects at document start offers each name as a promise-returning function.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/app.hpp"
#include "internal/base/json.hpp"

namespace torvane::desktop {

struct BoundMethod {
  std::string_view name;
  std::function<Result<json::Json>(App&, const json::Json& args)> call;
};

// All bound methods, in the shell's alphabetical order.
const std::vector<BoundMethod>& boundMethods();

// One page call: the method by name with its arguments. Unknown names and arguments of the
// wrong kind fail with a message for the page.
Result<json::Json> callBound(App& app, std::string_view method, const json::Json& args);

// The name of the script message channel and the script injected at document start.
inline constexpr std::string_view kBridgeChannel = "torvane";
std::string bridgeScript();

}  // namespace torvane::desktop
