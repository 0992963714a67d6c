#include <fmt/format.h>

#include "internal/base/context.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/netlink.hpp"
#include "internal/platform/netsh.hpp"

namespace torvane::platform {

namespace {

// netsh's own answers, which callers read to tell a missing route from a real failure.
constexpr std::string_view kNotFound = "Element not found.";
constexpr std::string_view kExists = "The object already exists.";
constexpr std::string_view kBadValue = "The parameter is incorrect.";

CommandResult failed(std::string output) { return {std::move(output) + "\n", fail(Error("exit status 1"))}; }

CommandResult fromStatus(const Status& st) {
  if (st) return {"Ok.\n", ok()};
  if (st.error().is(netlink::ErrNotFound)) return failed(std::string(kNotFound));
  if (st.error().is(netlink::ErrExists)) return failed(std::string(kExists));
  return failed(st.error().message());
}

struct RouteArgs {
  Prefix prefix;
  std::string iface;
};

Result<RouteArgs> parseRouteArgs(const std::vector<std::string>& args, bool v6, bool needRoute) {
  RouteArgs r;
  for (const auto& a : args) {
    auto eq = a.find('=');
    if (eq == std::string::npos) return failf("argument {:?} is not key=value", a);
    const std::string key = text::toLower(a.substr(0, eq));
    const std::string value = a.substr(eq + 1);
    if (key == "prefix") {
      auto p = Prefix::parse(value);
      if (!p || p->addr().is6() != v6) return failf("prefix {:?} is not an {} prefix", value, v6 ? "IPv6" : "IPv4");
      r.prefix = p->masked();
    } else if (key == "interface") {
      r.iface = value;
    } else if (key == "store") {
      if (value != "active") return failf("store={} is not supported", value);
    } else {
      return failf("argument {:?} is not supported", key);
    }
  }
  if (needRoute && (!r.prefix.valid() || r.iface.empty())) return fail("a route needs prefix= and interface=");
  return r;
}

// netsh's table: a header, then one line per route whose last word is the gateway, or the
// interface's name for an on-link route.
std::string showTable(const netlink::Ops& ops, const std::vector<netlink::Route>& routes) {
  std::string out = fmt::format("\n{:<8} {:<8} {:>4}  {:<24} {:>4}  {}\n", "Publish", "Type", "Met", "Prefix", "Idx",
                                "Gateway/Interface Name");
  out += "-------  --------  ---  ------------------------  ---  ------------------------\n";
  for (const auto& r : routes) {
    std::string last;
    if (r.gateway.valid()) {
      last = r.gateway.str();
    } else if (auto name = ops.interfaceName(r.ifindex)) {
      last = *name;
    } else {
      last = std::to_string(r.ifindex);
    }
    out += fmt::format("{:<8} {:<8} {:>4}  {:<24} {:>4}  {}\n", "No", "Manual", r.metric, r.dst.str(), r.ifindex, last);
  }
  return out;
}

}  // namespace

CommandResult netshRoute(const Context& ctx, const netlink::Ops& ops, const std::vector<std::string>& args) {
  if (args.size() < 4 || args[0] != "interface" || (args[1] != "ipv4" && args[1] != "ipv6") || args[3] != "route") {
    return failed("The following command was not found: " + text::join(args, " ") + ".");
  }
  const bool v6 = args[1] == "ipv6";
  const std::string& verb = args[2];
  const bool show = verb == "show";
  if (!show && verb != "add" && verb != "set" && verb != "delete") {
    return failed("The following command was not found: " + text::join(args, " ") + ".");
  }
  auto parsed = parseRouteArgs(std::vector<std::string>(args.begin() + 4, args.end()), v6, !show);
  if (!parsed) return failed(std::string(kBadValue) + "\n" + parsed.error().message());
  if (auto st = ctx.check(); !st) return {"", st};

  const auto family = v6 ? netlink::Family::v6 : netlink::Family::v4;
  if (show) {
    auto routes = ops.routes(family);
    if (!routes) return failed(routes.error().message());
    return {showTable(ops, *routes), ok()};
  }

  auto idx = ops.interfaceIndex(parsed->iface);
  if (!idx) return fromStatus(fail(idx.error()));
  const netlink::Route route{parsed->prefix, Addr(), *idx, 0};
  if (verb == "add") return fromStatus(ops.addRoute(route));
  if (verb == "delete") return fromStatus(ops.deleteRoute(route));

  // set: the route on that interface is all a route of this kind has, so one that exists
  // is already as asked; otherwise it is added.
  auto routes = ops.routes(family);
  if (!routes) return failed(routes.error().message());
  for (const auto& r : *routes) {
    if (r.dst == route.dst && r.ifindex == route.ifindex && !r.gateway.valid()) return {"Ok.\n", ok()};
  }
  if (auto st = ctx.check(); !st) return {"", st};
  return fromStatus(ops.addRoute(route));
}

}  // namespace torvane::platform
