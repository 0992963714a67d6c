#include "internal/ipc/access.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace torvane::ipc {
namespace {

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(text::trimSpace(v));
}

std::string withLookupError(std::string reason, const std::optional<Error>& err) {
  if (err) reason += ": " + err->message();
  return reason;
}

// Well-known trustees and their SID forms; what each means here is in admitsTrustee.
struct Alias {
  std::string_view sid;
  std::string_view abbreviation;
};
constexpr Alias kAliases[] = {
    {"S-1-5-18", "SY"},      // LocalSystem
    {"S-1-5-32-544", "BA"},  // built-in Administrators
    {"S-1-5-11", "AU"},      // Authenticated Users
    {"S-1-1-0", "WD"},       // Everyone
    {"S-1-5-4", "IU"},       // Interactive users
};

std::optional<std::string> canonicalTrustee(std::string_view t) {
  for (const auto& a : kAliases) {
    if (t == a.abbreviation || t == a.sid) return std::string(a.abbreviation);
  }
  if (!t.empty() && t.size() <= 10 && t.find_first_not_of("0123456789") == std::string_view::npos) {
    if (std::stoull(std::string(t)) <= UINT32_MAX) return std::string(t);
  }
  return std::nullopt;
}

bool admitsTrustee(const std::string& trustee, const Caller& c) {
  if (trustee == "SY") return c.peer.uid == 0;
  if (trustee == "BA") return c.administrator;
  if (trustee == "AU" || trustee == "WD" || trustee == "IU") return true;
  return trustee == std::to_string(c.peer.uid);
}

// Generic and file rights that matter for opening the pipe both ways.
constexpr uint32_t kGenericRead = 0x80000000, kGenericWrite = 0x40000000, kGenericAll = 0x10000000;
constexpr uint32_t kFileReadData = 0x1, kFileWriteData = 0x2;

Status parseRights(std::string_view r, PipeAccessList::Entry& e) {
  if (r.starts_with("0x") || r.starts_with("0X")) {
    std::string hex(r.substr(2));
    if (hex.empty() || hex.size() > 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return failf("invalid SDDL: bad access mask {:?}", r);
    }
    uint32_t mask = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    e.read = (mask & (kGenericRead | kGenericAll | kFileReadData)) != 0;
    e.write = (mask & (kGenericWrite | kGenericAll | kFileWriteData)) != 0;
    return ok();
  }
  if (r.size() % 2 != 0) return failf("invalid SDDL: bad access rights {:?}", r);
  for (size_t i = 0; i < r.size(); i += 2) {
    std::string_view code = r.substr(i, 2);
    if (code == "GA" || code == "FA") {
      e.read = e.write = true;
    } else if (code == "GR" || code == "FR") {
      e.read = true;
    } else if (code == "GW" || code == "FW") {
      e.write = true;
    } else if (code == "GX" || code == "FX" || code == "RC" || code == "SD" || code == "WD" || code == "WO" ||
               code == "RP" || code == "WP" || code == "CC" || code == "DC" || code == "LC" || code == "SW" ||
               code == "LO" || code == "DT" || code == "CR") {
      // Rights that neither read nor write the pipe's data.
    } else {
      return failf("invalid SDDL: unknown access right {:?}", code);
    }
  }
  return ok();
}

Result<PipeAccessList::Entry> parseEntry(std::string_view ace) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t semi = ace.find(';', start);
    parts.push_back(ace.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (parts.size() != 6) return failf("invalid SDDL: access entry {:?} needs six fields", ace);
  PipeAccessList::Entry e;
  if (parts[0] == "A") {
    e.allow = true;
  } else if (parts[0] == "D") {
    e.allow = false;
  } else {
    return failf("invalid SDDL: unsupported entry type {:?}", parts[0]);
  }
  if (auto st = parseRights(parts[2], e); !st) return fail(st.error());
  auto trustee = canonicalTrustee(parts[5]);
  if (!trustee) return failf("invalid SDDL: trustee {:?} has no account on this machine", parts[5]);
  e.trustee = *trustee;
  return e;
}

}  // namespace

bool envEnabled(const char* name) {
  std::string v = text::toLower(envTrimmed(name));
  return v == "1" || v == "true" || v == "yes";
}

pipeSecurityDecision decidePipeSecurityDescriptor(const std::string& activeUserSID,
                                                  const std::optional<Error>& activeUserErr, bool managedMode) {
  pipeSecurityDecision d;
  if (std::string sddl = envTrimmed(EnvIPCSDDL); !sddl.empty()) {
    d.SDDL = sddl;
    d.UserIPCAvailable = true;
    d.UsedExplicitOverride = true;
    d.Reason = "using explicit IPC SDDL override";
    return d;
  }
  if (std::string sid = envTrimmed(EnvIPCSID); !sid.empty()) {
    d.SDDL = fmt::format(fmt::runtime(kUserDescriptorFormat), sid);
    d.UserIPCAvailable = true;
    d.UsedExplicitOverride = true;
    d.Reason = "using explicit IPC SID override";
    return d;
  }
  if (!activeUserSID.empty()) {
    d.SDDL = fmt::format(fmt::runtime(kUserDescriptorFormat), activeUserSID);
    d.UserIPCAvailable = true;
    d.Reason = "interactive user IPC enabled";
    return d;
  }
  if (envEnabled(EnvIPCAllowAuthenticatedUsers)) {
    if (managedMode) {
      d.SDDL = kRestrictedDescriptor;
      d.Reason = withLookupError("Authenticated Users IPC fallback refused in managed mode", activeUserErr);
      return d;
    }
    d.SDDL = kAuthenticatedUsersDescriptor;
    d.UserIPCAvailable = true;
    d.ReadOnly = true;
    d.Reason = withLookupError("Authenticated Users fallback restricted to read-only IPC", activeUserErr);
    return d;
  }
  d.SDDL = kRestrictedDescriptor;
  d.Reason =
      withLookupError("interactive user IPC unavailable; pipe restricted to SYSTEM and Administrators", activeUserErr);
  return d;
}

Result<std::string> ActiveInteractiveUserSID() {
  auto users = pipeConsoleUsersHook();
  if (!users) return fail(ErrNoActiveConsoleSession);
  auto u = users->activeUser();
  if (!u) {
    if (errors::is(u.error(), platform::ErrNoConsoleSession)) return fail(ErrNoActiveConsoleSession);
    return fail(Error(fmt::format("console user lookup failed: {}", u.error().message()), u.error()));
  }
  return u->idText();
}

void announceDecision(const log::Logger& logger, const pipeSecurityDecision& d) {
  log::Fields f = {{"reason", d.Reason}, {"sddl", d.SDDL}};
  if (d.UsedExplicitOverride) {
    logger.warn("IPC security override active", f);
  } else if (!d.UserIPCAvailable) {
    logger.warn("user IPC disabled", f);
  } else if (d.ReadOnly) {
    logger.warn("IPC read-only mode active", f);
  } else {
    logger.info("IPC security initialized", f);
  }
}

Result<PipeAccessList> PipeAccessList::parse(std::string_view sddl) {
  PipeAccessList list;
  // Owner, group and system-list sections do not decide who may open the pipe; only the
  // discretionary list ("D:") does. Sections are a letter and a colon outside parentheses.
  size_t i = 0;
  bool sawDacl = false;
  while (i < sddl.size()) {
    if (i + 1 >= sddl.size() || sddl[i + 1] != ':') return failf("invalid SDDL: unexpected {:?}", sddl.substr(i));
    char section = sddl[i];
    i += 2;
    size_t end = i;
    int depth = 0;
    while (end < sddl.size()) {
      char c = sddl[end];
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (depth < 0) return fail(std::string("invalid SDDL: unbalanced parentheses"));
      if (depth == 0 && end + 1 < sddl.size() && sddl[end + 1] == ':' && std::string_view("OGDS").find(c) != std::string_view::npos) {
        break;
      }
      ++end;
    }
    if (depth != 0) return fail(std::string("invalid SDDL: unbalanced parentheses"));
    std::string_view body = sddl.substr(i, end - i);
    i = end;
    if (section == 'O' || section == 'G' || section == 'S') continue;
    if (section != 'D') return failf("invalid SDDL: unknown section {:?}", std::string(1, section));
    if (sawDacl) return fail(std::string("invalid SDDL: two discretionary lists"));
    sawDacl = true;
    size_t open = body.find('(');
    std::string_view flags = body.substr(0, open);
    if (flags.find("NO_ACCESS_CONTROL") != std::string_view::npos) list.nullDacl_ = true;
    for (char c : flags) {
      if (std::string_view("PAIRNO_CESTL").find(c) == std::string_view::npos) {
        return failf("invalid SDDL: bad list flags {:?}", flags);
      }
    }
    while (open != std::string_view::npos) {
      size_t close = body.find(')', open);
      if (close == std::string_view::npos) return fail(std::string("invalid SDDL: unbalanced parentheses"));
      auto e = parseEntry(body.substr(open + 1, close - open - 1));
      if (!e) return fail(e.error());
      list.entries_.push_back(std::move(*e));
      open = body.find('(', close);
      if (open != std::string_view::npos && open != close + 1) return failf("invalid SDDL: text between entries");
      if (open == std::string_view::npos && close + 1 != body.size()) return failf("invalid SDDL: text after entries");
    }
  }
  if (!sawDacl) list.nullDacl_ = true;
  return list;
}

bool PipeAccessList::admits(const Caller& caller) const {
  if (nullDacl_) return true;
  // Windows' order: the first entry that denies a wanted right refuses; allowed rights add
  // up until both are granted.
  bool read = false, write = false;
  for (const auto& e : entries_) {
    if (!admitsTrustee(e.trustee, caller)) continue;
    if (!e.allow) {
      if ((e.read && !read) || (e.write && !write)) return false;
      continue;
    }
    read = read || e.read;
    write = write || e.write;
    if (read && write) return true;
  }
  return false;
}

Caller callerFor(const platform::PeerCredentials& peer, std::optional<uint32_t> adminGid) {
  Caller c;
  c.peer = peer;
  c.administrator = peer.uid == 0 || (adminGid && peer.inGroup(*adminGid));
  return c;
}

}  // namespace torvane::ipc
