// kelvoctl's application record, its front end (global flags, command table, dispatch,
// error lines and exit codes) and the output helpers every command uses.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/daemon.hpp"
#include "internal/cli/style.hpp"
#include "internal/cli/theme.hpp"
#include "internal/platform/syshandle.hpp"
#include "internal/platform/terminal.hpp"

namespace torvane::cli {

enum Mode { ModeAuto = 0, ModeRich = 1, ModePlain = 2, ModeJSON = 3 };

struct SelectOption {
  std::string label;
  std::string value;
};
// An interactive one-of-many prompt; fails with the prompt's own error when aborted.
using SelectPrompt =
    std::function<Result<std::string>(const std::string& title, const std::vector<SelectOption>& options, const Theme&)>;

struct App {
  cli::Theme Theme;
  std::ostream* Out = nullptr;
  std::ostream* Err = nullptr;
  std::istream* In = nullptr;  // nullptr: no standard input
  Dialer Dial;
  cli::Mode Mode = ModeAuto;
  bool IsTTY = false;
  std::function<TimePoint()> now;
  // The timers of the live views (the dashboard); tests put a FakeClock here.
  Clock* clock = &systemClock();

  // The console stream behind Out when it is an operating-system one; none otherwise.
  platform::SysHandle outConsole;
  // Columns of the terminal Out shows on; 0 when it is no terminal or does not say.
  int columns = 0;
  // Environment lookups (NO_COLOR, TERM, TORVANE_ENROLL_TOKEN, ...); nullptr when unset.
  std::function<const char*(const char*)> getenv;
  // Colour depth and background of the terminal; set by Execute.
  Renderer renderer;
  // Starts the system's handler for an address.
  std::function<Status(const std::string&)> openURL;
  SelectPrompt select;

  bool styled() const { return Mode == ModeRich || (Mode == ModeAuto && IsTTY); }
  bool jsonMode() const { return Mode == ModeJSON; }

  int Execute(const Context& ctx, std::vector<std::string> args);
  std::vector<std::string> parseGlobals(const std::vector<std::string>& args);
  void resolveTTY();

  Status withDaemon(const Context& ctx, const std::function<Status(Daemon&)>& body);
  // JSON mode: the value indented; otherwise the rendered block and a newline.
  Status emit(const json::Json& value, const std::function<Block()>& render);
  void ok(const std::string& message);
  Line hr(int width) const;
  Line kv(std::string_view label, const Line& value) const;
  TimePoint timeNow() const;

  // Writes a block (with a final newline) in the output's colours.
  void print(const Block& b);
  std::string text(const Block& b) const { return renderer.render(b); }

  // The pieces of the commands.
  Block RenderStatusCard(const ipc::StatusResult& st, const ipc::LoginStatusResult& login);
  Line latency(int64_t ms) const;
  Line postureInline(const ipc::StatusResult& st) const;
  // The compliance word of the posture line, and what it rests on.
  Line postureTag(const ipc::StatusResult& st) const;
  Block gatewaysBlock(const ipc::StatusResult& st) const;
  Line peerRow(const ipc::PeerInfo& p) const;
  Block statusWarnings(const ipc::StatusResult& st) const;
  Block RenderPosture(const ipc::StatusResult& st, const std::string& platform);
  Table newTable(std::vector<Line> headers) const;
  Block RenderAccounts(const ipc::AccountsListResult& list);
  Block RenderGateways(const ipc::StatusResult& st) const;
  Block RenderSettings(const ipc::SettingsResult& s) const;
  Block RenderFarway(const ipc::FarwayStatusResult& f);
  std::string renderHelp() const;
  std::string renderTopic(const struct command& c) const;
  std::string renderMarkdown(const std::string& md) const;
};

// The connection state's tier and title.
std::pair<std::string, std::string> connectionHeadline(const ipc::StatusResult& st);
std::string dnsProxySummary(const std::optional<ipc::DNSProxyStats>& stats);

using RunFunc = std::function<Status(const Context&, App&, const std::vector<std::string>&)>;

struct command {
  std::string name;
  std::string summary;
  std::string usage;
  std::vector<std::string> aliases;
  RunFunc run;
};

// Every command under its name and each alias.
const std::map<std::string, command>& commands();
// The commands in registration order.
const std::vector<command>& commandList();

struct group {
  std::string name;
  std::vector<std::string> cmds;
};
const std::vector<group>& helpOrder();

// Usage errors end with exit code 2 and a hint to the command's help page.
inline const Error ErrUsage{"usage error"};
Error usageError(const std::string& text);
template <class... Args>
std::unexpected<Error> usagef(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(usageError(fmt::format(f, std::forward<Args>(args)...)));
}
Status noArgs(const std::string& name, const std::vector<std::string>& rest);
// Parses a command's flags; every failure is a usage error.
Status parseFlags(flags::FlagSet& fs, const std::vector<std::string>& args);

// An optional boolean flag ("on", "yes", "1", "true" / "off", "no", "0", "false").
struct optBool {
  std::optional<bool> val;
};
// A bad value is the parser's invalid-value text; ob must outlive the parse.
void boolFlag(flags::FlagSet& fs, optBool& ob, const std::string& name, const std::string& usage);

// The run operations.
Status cmdStatus(const Context&, App&, const std::vector<std::string>&);
Status cmdPosture(const Context&, App&, const std::vector<std::string>&);
Status cmdUp(const Context&, App&, const std::vector<std::string>&);
Status cmdDown(const Context&, App&, const std::vector<std::string>&);
Status cmdLogout(const Context&, App&, const std::vector<std::string>&);
Status cmdAccounts(const Context&, App&, const std::vector<std::string>&);
Status cmdGateways(const Context&, App&, const std::vector<std::string>&);
Status cmdFailover(const Context&, App&, const std::vector<std::string>&);
Status cmdExitNode(const Context&, App&, const std::vector<std::string>&);
Status cmdFarway(const Context&, App&, const std::vector<std::string>&);
Status cmdSettings(const Context&, App&, const std::vector<std::string>&);
Status cmdRefresh(const Context&, App&, const std::vector<std::string>&);
Status cmdLogin(const Context&, App&, const std::vector<std::string>&);
Status cmdHelp(const Context&, App&, const std::vector<std::string>&);
Status cmdVersion(const Context&, App&, const std::vector<std::string>&);

// For a failure of a process not run as root: when the agent closed the connection before
// answering anything on it (its access list refused us) or the socket could not be opened,
// one line telling who may connect and how; nullopt otherwise.
std::optional<std::string> refusedConnectionLine(const Error& err, bool root);
// Whether the tool runs as root; tests play other users here.
inline std::function<bool()> runningAsRootHook = platform::runningAsRoot;
// A failed request's or dial's error as the user is shown it: a connection the agent turned
// away becomes the line saying who may connect and how; anything else is unchanged.
Error explainRefusal(const Error& err);

// Plain text of a help page: heading markers, fence lines and backticks removed.
std::string stripMarkdown(const std::string& md);

// "%q" of Go's fmt.
std::string quoteQ(std::string_view s);

}  // namespace torvane::cli
