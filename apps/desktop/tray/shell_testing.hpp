// Test doubles for the tray's link to the program: a shell that talks to an agent socket
// (the real pipe client, dialled again once after a failure) and records the window
// commands, and a notifier that records what it was asked to show.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apps/desktop/tray/tray_shell.hpp"
#include "internal/base/mutex.hpp"
#include "internal/ipc/handler_fake.hpp"
#include "internal/ipc/server.hpp"

namespace torvane::tray::testing {

class SocketShell : public Shell {
 public:
  // connectionPerCall: every call dials its own connection, so a call the agent holds does
  // not queue the others behind it.
  explicit SocketShell(std::string socketPath, bool connectionPerCall = false)
      : socketPath_(std::move(socketPath)), perCall_(connectionPerCall) {}

  Status callAgent(Duration timeout, const PipeOp& op) override;
  void ShowWindowPath(const std::string& path) override { record("show " + path); }
  void Quit() override { record("quit"); }
  Status CopyText(const std::string& text) override {
    record("copy " + text);
    return {};
  }
  Status OpenURL(const std::string& url) override {
    record("open " + url);
    return {};
  }
  Status OpenConsole() override {
    record("open console");
    return {};
  }

  std::vector<std::string> commands() const;
  // Called for each window command as well (the test host prints them).
  std::function<void(const std::string&)> onCommand;

 private:
  void record(const std::string& what);

  const std::string socketPath_;
  const bool perCall_;
  mutable Mutex mu_;
  std::shared_ptr<ipcclient::Client> client_ GUARDED_BY(mu_);
  std::vector<std::string> commands_ GUARDED_BY(mu_);
};

// The real pipe server on a socket of the test's own, answering from a scripted handler.
class PipeAgent {
 public:
  explicit PipeAgent(std::string socketPath);
  ~PipeAgent();
  PipeAgent(const PipeAgent&) = delete;
  PipeAgent& operator=(const PipeAgent&) = delete;

  const std::string socketPath;
  const std::shared_ptr<ipc::FakeHandler> handler = std::make_shared<ipc::FakeHandler>();
  Status started;
  // Requests of that method the agent has received.
  size_t count(const std::string& method) const;

 private:
  ipc::StopFunc stop_;
};

class RecordingNotifier : public Notifier {
 public:
  void notify(const std::string& title, const std::string& message) override {
    MutexLock lk(mu_);
    shown_.push_back(title + ": " + message);
  }
  std::vector<std::string> shown() const {
    MutexLock lk(mu_);
    return shown_;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> shown_ GUARDED_BY(mu_);
};

}  // namespace torvane::tray::testing
