#include "internal/cli/login.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <ostream>

#include <fmt/format.h>

#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/format.hpp"
#include "internal/platform/terminal.hpp"

namespace torvane::cli {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr Duration kDefaultLoginWindow = 5min;
constexpr Duration kDefaultPollEvery = 2s;

Result<std::string> readCapped(std::istream& in, const std::string& source) {
  std::string buf(maxEnrollTokenBytes, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  if (in.bad()) return fail(Error(fmt::format("read enrollment token: read {}: I/O error", source)));
  buf.resize(static_cast<size_t>(in.gcount()));
  return buf;
}

void clearProgressLine(App& app) {
  if (app.styled()) *app.Out << "\r\x1b[K" << std::flush;
}

Status printLoginStatus(const Context& ctx, App& app, Daemon& d) {
  auto s = d.LoginStatus(ctx);
  if (!s) return fail(s.error());
  return app.emit(json::Json(*s), [&] {
    const auto& t = app.Theme;
    if (s->Authorized) {
      std::string who = "Signed in as " + firstNonEmpty({s->Email, s->AgentID});
      if (!s->OrgName.empty()) who += " · " + s->OrgName;
      return Block(t.GoodTxt("✓ ") + t.Value(who));
    }
    return Block(t.WarnTxt("Not authorized") + Line(" ") + t.Muted(s->Error));
  });
}

Status loginWith(const Context& ctx, App& app, Daemon& d, const std::string& kind,
                 const std::function<Result<ipc::LoginStartResult>()>& request) {
  auto r = request();
  if (!r) return fail(r.error());
  if (r->AutoLoginSucceeded) app.ok(kind + " login successful");
  return printLoginStatus(ctx, app, d);
}

void printDeviceCode(App& app, const ipc::LoginStartResult& r) {
  const auto& t = app.Theme;
  Block b(std::vector<Line>{t.Title("Sign in to Torvane"), Line(), t.Muted("Open this URL in your browser:"),
                            t.AccentTxt(deviceLoginURL(r)), Line(), t.Muted("Your code: ") + t.Pill(r.DeviceCode)});
  app.print(app.styled() ? t.Card.render(b) : b);
}

Status pollLogin(const Context& ctx, App& app, Daemon& d, const ipc::LoginStartResult& r) {
  const TimePoint deadline = app.timeNow() + (r.ExpiresIn > Duration::zero() ? r.ExpiresIn : kDefaultLoginWindow);
  const Duration every = r.PollEvery > Duration::zero() ? r.PollEvery : kDefaultPollEvery;
  for (size_t i = 0;; ++i) {
    auto s = d.LoginStatus(ctx);
    if (s && s->Authorized) {
      clearProgressLine(app);
      app.ok("Signed in as " + firstNonEmpty({s->Email, s->AgentID}));
      return ok();
    }
    if (app.timeNow() > deadline) {
      clearProgressLine(app);
      return fail("login timed out — run kelvoctl login to try again");
    }
    if (app.styled()) {
      *app.Out << "\r" << app.text(Block(app.Theme.AccentTxt(kSpinner[i % 10]) + Line(" ") +
                                         app.Theme.Muted("waiting for approval…")))
               << std::flush;
    }
    if (ctx.waitFor(every)) {
      clearProgressLine(app);
      return fail("login canceled before it was approved");
    }
  }
}

// Characters of a query value that need no escaping (RFC 3986 unreserved).
bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

Result<std::string> resolveEnrollToken(std::string token, std::string tokenFile,
                                       const std::function<const char*(const char*)>& getenv, std::istream* in) {
  token = std::string(text::trimSpace(token));
  tokenFile = std::string(text::trimSpace(tokenFile));
  if (!token.empty() && !tokenFile.empty()) return fail("--token and --token-file are mutually exclusive");
  if (!token.empty()) return token;
  if (tokenFile.empty()) {
    const char* v = getenv ? getenv("TORVANE_ENROLL_TOKEN") : nullptr;
    return std::string(text::trimSpace(v ? v : ""));
  }
  Result<std::string> raw;
  std::string source;
  if (tokenFile == "-") {
    if (in == nullptr) return fail("read enrollment token: no stdin");
    source = "stdin";
    raw = readCapped(*in, source);
  } else {
    source = tokenFile;
    std::ifstream f(tokenFile, std::ios::binary);
    if (!f) {
      return fail(Error(fmt::format("read enrollment token: open {}: {}", tokenFile, std::strerror(errno)),
                        systemError("open " + tokenFile, errno)));
    }
    raw = readCapped(f, source);
  }
  if (!raw) return fail(raw.error());
  std::string t(text::trimSpace(*raw));
  if (t.empty()) return fail(fmt::format("enrollment token from {} is empty", source));
  return t;
}

std::string deviceLoginURL(const ipc::LoginStartResult& r) {
  if (!r.UserCodeURL.empty() && !r.DeviceCode.empty()) {
    const char sep = r.UserCodeURL.find('?') == std::string::npos ? '?' : '&';
    return r.UserCodeURL + sep + "code=" + queryEscape(r.DeviceCode);
  }
  return r.UserCodeURL;
}

Status openBrowser(const std::string& address) {
  if (address.empty()) return fail("sign-in URL is empty");
  // The address comes from the control plane: only a web address goes to the desktop's
  // handler, never a file, a custom scheme or anything a handler might run.
  if (!text::toLower(address).starts_with("https://")) return fail("not an https address");
  auto opener = process::lookPath("xdg-open");
  if (!opener) return fail(Error("xdg-open: " + process::ErrNotFound.message(), process::ErrNotFound));
  auto started = process::startDetached(*opener, {address});
  if (!started) return fail(started.error());
  return ok();
}

Status cmdLogin(const Context& ctx, App& app, const std::vector<std::string>& args) {
  flags::FlagSet fs("login");
  std::string token, tokenFile, oidcToken, tenant;
  bool headless = false;
  fs.stringVar(&token, "token", "", "enrollment token (non-interactive; env: TORVANE_ENROLL_TOKEN)");
  fs.stringVar(&tokenFile, "token-file", "", "read the enrollment token from this file, or - for stdin");
  fs.stringVar(&oidcToken, "oidc-token", "", "OIDC identity token (workload identity)");
  fs.stringVar(&tenant, "tenant", "", "tenant ID for OIDC enrollment");
  fs.boolVar(&headless, "headless", false, "use the one-time URL and code flow without opening a browser");
  if (auto st = parseFlags(fs, args); !st) return st;

  auto enroll = resolveEnrollToken(token, tokenFile, app.getenv, app.In);
  if (!enroll) return fail(enroll.error());
  if (!enroll->empty()) {
    return app.withDaemon(ctx, [&](Daemon& d) {
      return loginWith(ctx, app, d, "token", [&] { return d.StartTokenLogin(ctx, *enroll); });
    });
  }
  if (!oidcToken.empty()) {
    return app.withDaemon(ctx, [&](Daemon& d) {
      return loginWith(ctx, app, d, "OIDC", [&] { return d.StartOIDCLogin(ctx, oidcToken, tenant); });
    });
  }
  return app.withDaemon(ctx, [&](Daemon& d) -> Status {
    auto r = d.StartLogin(ctx);
    if (!r) return fail(r.error());
    if (r->AutoLoginSucceeded) {
      app.ok("Signed in");
      return printLoginStatus(ctx, app, d);
    }
    const std::string url = deviceLoginURL(*r);
    if (headless || app.jsonMode() || !app.IsTTY) {
      printDeviceCode(app, *r);
    } else {
      auto open = app.openURL ? app.openURL(url) : openBrowser(url);
      if (!open) {
        *app.Out << fmt::format("Could not open a browser ({}). Open this URL manually:", open.error().message())
                 << "\n" << url << "\n";
      } else {
        app.print(Block(app.Theme.Muted("A browser window was opened to finish signing in.")));
      }
    }
    // Written to a file or a pipe, the output is held back until a flush: the user needs the
    // address and code now, not when the wait for their approval is over.
    app.Out->flush();
    return pollLogin(ctx, app, d, *r);
  });
}

Result<std::string> pickAccount(const Context& ctx, App& app, Daemon& d, const std::vector<std::string>& args,
                                const std::string& title) {
  if (!args.empty() && !args.front().empty()) return args.front();
  auto list = d.ListAccounts(ctx);
  if (!list) return fail(list.error());
  if (list->Accounts.empty()) return fail("no accounts enrolled");
  if (!app.IsTTY || app.jsonMode()) return fail("account id required (non-interactive); see: kelvoctl accounts list");
  std::vector<SelectOption> options;
  for (const auto& a : list->Accounts) {
    std::string label = firstNonEmpty({a.UserEmail, a.ID});
    if (!a.OrgName.empty()) label += " · " + a.OrgName;
    if (a.Active) label += " (active)";
    options.push_back({label, a.ID});
  }
  if (!app.select) return fail("no interactive prompt available");
  return app.select(title, options, app.Theme);
}

}  // namespace torvane::cli
