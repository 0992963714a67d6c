#include <map>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/cli/app.hpp"
#include "internal/cli/format.hpp"
#include "internal/cli/posture.hpp"

namespace torvane::cli {

namespace {

using CommandTable = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

const CommandTable& verifyCommands() {
  static const CommandTable table{
      {"linux",
       {
           {"disk_encryption", {"lsblk -o NAME,TYPE,FSTYPE", "dmsetup status", "cat /etc/crypttab"}},
           {"firewall",
            {"ufw status", "firewall-cmd --state", "systemctl is-active firewalld", "iptables -L -n",
             "nft list ruleset"}},
           {"screen_lock",
            {"gsettings get org.gnome.desktop.screensaver lock-enabled", "grep Autolock ~/.config/kscreenlockerrc",
             "pgrep -x xscreensaver"}},
           {"os_version", {"cat /etc/os-release"}},
           {"antivirus",
            {"systemctl is-active falcon-sensor", "pgrep -x falcond", "systemctl is-active clamav-daemon"}},
       }},
  };
  return table;
}

}  // namespace

std::optional<std::vector<std::string>> VerifyCommands(const std::string& platform, const std::string& checkType) {
  const auto& t = verifyCommands();
  auto p = t.find(platform);
  if (p == t.end()) return std::nullopt;
  auto c = p->second.find(checkType);
  if (c == p->second.end()) return std::nullopt;
  return c->second;
}

CheckLook checkState(const ipc::PostureCheckResult& c) {
  if (c.TimedOut) return {"?", "unknown"};
  if (c.Passed) return {"✓", "pass"};
  return {"✗", "fail"};
}

postureReport buildPostureReport(const ipc::StatusResult& st, const std::string& platform) {
  postureReport r;
  r.Score = st.PostureScore;
  r.Compliant = st.PostureCompliant;
  r.PolicyEnabled = st.PosturePolicyEnabled;
  r.AccessDenied = st.AccessDenied;
  r.Unknown = postureUnknown(st.PostureChecks);
  r.Platform = platform;
  for (const auto& c : st.PostureChecks) {
    r.Checks.push_back({c, checkState(c).word, VerifyCommands(platform, c.Type).value_or(std::vector<std::string>{})});
  }
  return r;
}

json::Json toJson(const postureReport& r) {
  json::Json j = json::Json::object();
  j["score"] = r.Score;
  j["compliant"] = r.Compliant;
  if (r.PolicyEnabled) j["policy_enabled"] = *r.PolicyEnabled;
  if (r.AccessDenied) j["access_denied"] = true;
  if (r.Unknown) j["unknown"] = true;
  j["platform"] = r.Platform;
  j["checks"] = json::Json::array();
  for (const auto& c : r.Checks) {
    json::Json e = c.check;
    e["state"] = c.State;
    if (!c.Verify.empty()) e["verify"] = c.Verify;
    j["checks"].push_back(std::move(e));
  }
  return j;
}

std::string postureCounts(const std::vector<ipc::PostureCheckResult>& checks) {
  int pass = 0, failed = 0, unknown = 0;
  for (const auto& c : checks) {
    if (c.TimedOut) {
      ++unknown;
    } else if (c.Passed) {
      ++pass;
    } else {
      ++failed;
    }
  }
  std::vector<std::string> parts{fmt::format("{} checks", checks.size()), fmt::format("{} pass", pass),
                                 fmt::format("{} fail", failed)};
  if (unknown > 0) parts.push_back(fmt::format("{} unknown", unknown));
  return text::join(parts, " · ");
}

Block App::RenderPosture(const ipc::StatusResult& st, const std::string& platform) {
  auto checkStyle = [&](const ipc::PostureCheckResult& c) {
    if (c.TimedOut) return Theme.Muted;
    if (c.Passed) return Theme.GoodTxt;
    return Theme.WarnTxt;
  };
  auto subLine = [&](const std::string& label, const Line& textLine) {
    Style l = Theme.Label;
    l.Width(7);
    return Line("    ") + (label.empty() ? Line("       ") : l(label)) + Line(" ") + textLine;
  };
  Block b(Theme.Heading("POSTURE") + Line("  ") + postureInline(st));
  if (st.PostureChecks.empty()) {
    b.lines.push_back(Theme.Muted("No check detail reported yet — the agent sends posture with its next heartbeat."));
  } else {
    b.lines.push_back(Theme.Muted(postureCounts(st.PostureChecks)));
    b.lines.push_back(hr(52));
    for (const auto& c : st.PostureChecks) {
      const auto look = checkState(c);
      const Style s = checkStyle(c);
      Style typeCol = Theme.Value;
      typeCol.Width(17);
      Style wordCol = s;
      wordCol.Width(9);
      b.lines.push_back(s(look.mark) + Line(" ") + typeCol(firstNonEmpty({c.Type, "—"})) + wordCol(look.word) +
                        Theme.Muted(firstNonEmpty({c.Value, "—"})));
      if (!c.Details.empty()) b.lines.push_back(subLine("detail", Theme.Muted(c.Details)));
      if (c.TimedOut) b.lines.push_back(subLine("note", Theme.Muted("state unknown — not counted in the score")));
      if (!c.Remediation.empty()) b.lines.push_back(subLine("fix", Theme.WarnTxt(c.Remediation)));
      if (!c.RemediationURL.empty()) b.lines.push_back(subLine("docs", Theme.AccentTxt(c.RemediationURL)));
      if (auto cmds = VerifyCommands(platform, c.Type)) {
        for (size_t i = 0; i < cmds->size(); ++i) {
          b.lines.push_back(subLine(i == 0 ? "verify" : "", Theme.Value((*cmds)[i])));
        }
      }
    }
    b.lines.emplace_back();
    b.lines.push_back(Theme.Muted("Verify commands are printed, not run: the agent already ran them."));
    if (st.AccessDenial && !st.AccessDenial->Description.empty()) {
      b.lines.push_back(Theme.WarnTxt("⚠ " + st.AccessDenial->Description));
    }
  }
  if (styled()) return Theme.Card.render(b);
  return b;
}

}  // namespace torvane::cli
