#include "internal/ipcclient/client.hpp"

#include <chrono>

#include <fmt/format.h>

namespace torvane::ipcclient {
namespace {

TimePoint deadlineOf(const Context& ctx, Duration bound) {
  if (auto d = ctx.deadline()) return *d;
  return std::chrono::system_clock::now() + bound;
}

}  // namespace

std::optional<std::string> refusalLine(const Error& err, bool root, std::string_view remedy,
                                       std::string_view folderRemedy) {
  if (root) return std::nullopt;
  // Checked before the access list: a folder that keeps the user out is a permission error
  // too, but no refusal of the agent's, and advice about who may connect would mislead.
  if (err.is(platform::ErrSocketFolderDenied)) return fmt::format("{}: {}", err.message(), folderRemedy);
  // A connection the agent closes after answering on it (it stopped) says nothing about who
  // may connect.
  if (!err.is(ErrRefused) && !err.is(ErrPermission)) return std::nullopt;
  return fmt::format("{}: {}", kWhoMayConnect, remedy);
}

std::optional<std::string> refusalLine(const Error& err, bool root, std::string_view remedy) {
  return refusalLine(err, root, remedy, remedy);
}

Result<std::unique_ptr<Client>> Dial(const Context& ctx, DialOptions opts) {
  std::string path = opts.path.empty() ? platform::agentSocketPath() : opts.path;
  auto conn = platform::dialLocal(path, deadlineOf(ctx, kDialBound));
  if (!conn) return fail(wrap("dial pipe", conn.error()));
  if (opts.serverUID) {
    auto server = conn->peerCredentials();
    if (!server) return fail(wrap("dial pipe", server.error()));
    if (server->uid != *opts.serverUID) {
      return fail(Error(fmt::format("dial pipe: {} is served by uid {}, not by the agent's uid {}", path, server->uid,
                                    *opts.serverUID)));
    }
  }
  return std::make_unique<Client>(std::move(*conn));
}

Status Client::Close() {
  if (closed_.exchange(true)) return fail(ErrClientClosed);
  // Shutting down wakes a call blocked in a read; the descriptor itself goes with the Client.
  conn_.shutdown();
  return ok();
}

Result<std::string> Client::readLineLocked(TimePoint deadline) {
  size_t scanned = 0;
  for (;;) {
    if (auto nl = buffer_.find('\n', scanned); nl != std::string::npos) {
      if (nl >= kMaxAnswerBytes) {
        buffer_.clear();
        return fail(ErrAnswerTooLong);
      }
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    scanned = buffer_.size();
    if (buffer_.size() >= kMaxAnswerBytes) {
      buffer_.clear();
      return fail(ErrAnswerTooLong);
    }
    char chunk[4096];
    auto n = conn_.read(chunk, sizeof chunk, deadline);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(ErrEOF);
    buffer_.append(chunk, *n);
  }
}

// Part of a request may have gone out, or its answer may still come: a later request on this
// connection would read what was meant for this one, so none is sent.
Status Client::spentLocked(const Error& err) {
  spent_ = true;
  conn_.shutdown();
  return fail(err);
}

// A refused connection is closed by the agent right after it is accepted, before any answer;
// one that was answered and then closed met an agent that stopped or let it go.
Error Client::closedLocked(const Error& err) const {
  if (answered_) return err;
  return Error(err.message(), ErrRefused);
}

Status Client::call(const Context& ctx, std::string_view method, const std::optional<Json>& payload, Json* out) {
  MutexLock lk(mu_);
  if (closed_.load() || spent_) return fail(ErrClientClosed);
  ipc::Request req;
  req.ID = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  req.Method = method;
  req.Payload = payload;
  std::string line = ipc::marshal(req);
  line.push_back('\n');
  if (auto st = conn_.writeAll(line, deadlineOf(ctx, kExchangeBound)); !st) {
    // A server that turned the connection away may have said why before it closed (too many
    // connections): its words tell the user more than the broken pipe does.
    if (errors::is(st.error(), platform::ErrConnectionReset)) {
      if (auto said = readLineLocked(std::chrono::system_clock::now())) {
        auto resp = ipc::unmarshal<ipc::Response>(*said);
        if (resp && !resp->OK && !resp->Error.empty()) return spentLocked(Error(resp->Error));
      }
      return spentLocked(closedLocked(st.error()));
    }
    return spentLocked(st.error());
  }

  auto answer = readLineLocked(deadlineOf(ctx, kExchangeBound));
  if (!answer) {
    if (answer.error().is(ErrEOF) || answer.error().is(platform::ErrConnectionReset)) {
      return spentLocked(closedLocked(answer.error()));
    }
    return spentLocked(answer.error());
  }
  answered_ = true;
  auto resp = ipc::unmarshal<ipc::Response>(*answer);
  if (!resp) return fail(resp.error());
  if (!resp->OK) return fail(Error(resp->Error));
  if (out != nullptr && resp->Result) *out = std::move(*resp->Result);
  return ok();
}

}  // namespace torvane::ipcclient
