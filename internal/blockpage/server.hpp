// The block page server: a local page that tells the user why a name was blocked, and the
// loopback sinkholes the DNS proxy's blocked answers point the browser at.
//
// The DNS proxy answers a blocked name with 127.0.0.1 or ::1 and reports the block, which
// is recorded here with RecordBlockNotice. The browser's next connection to that name on
// port 80 reaches a sinkhole, which renders the page for the Host it asked for, with the
// gateway's category, reason and reference; a connection on port 443 is closed at once,
// since no certificate could stand for the blocked name. The page is also served as
// /blocked on the main listener, with the block's details in the query.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/task.hpp"
#include "internal/blockpage/records.hpp"
#include "internal/blockpage/template.hpp"

namespace torvane::blockpage {

inline constexpr const char* kDefaultAddr = "127.0.0.1:19532";
inline constexpr size_t kMaxRecentBlocks = 128;
inline constexpr Duration kBlockValidity = std::chrono::minutes(10);

class Server {
 public:
  // The agent's server: the page on 127.0.0.1:19532 and the loopback sinkholes.
  static std::shared_ptr<Server> NewServer(Clock& clock = systemClock());
  // A server with the page alone, on addr ("host:port"; port 0 picks a free one).
  static std::shared_ptr<Server> NewServerWithAddr(std::string addr, Clock& clock = systemClock());

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void UpdateConfig(const Config& config) EXCLUDES(mu_);
  // Opens the listeners; only the main listener's failure is an error ("block page server
  // listen: ..."). A sinkhole that cannot be opened is left out without a word.
  [[nodiscard]] Status Start() EXCLUDES(mu_);
  // Shuts every listener down, waiting at most 3 s for connections in progress.
  [[nodiscard]] Status Stop() EXCLUDES(mu_);
  // Records a block reported by the DNS proxy; a notice that does not validate is dropped.
  // The notice's own time is ignored.
  void RecordBlockNotice(const BlockNotice& notice) EXCLUDES(mu_);
  // The latest block recorded within the last 10 minutes, or none.
  std::optional<BlockNotice> LatestBlock() EXCLUDES(mu_);

  // The address the main listener took (after Start), e.g. for a port picked by the system.
  std::string Addr() EXCLUDES(mu_);

  // The page for domain with the notice's details, as the handlers send it.
  Result<std::string> renderPage(const std::string& domain, const BlockNotice& notice) EXCLUDES(mu_);

  struct httpServer;
  struct tlsCloser;

 private:
  Server(std::string addr, bool sinkhole, Clock& clock);

  void openSinkholePair(const std::string& httpHost, const std::string& tlsHost) EXCLUDES(mu_);
  std::optional<BlockNotice> lookupRecent(const std::string& domain) EXCLUDES(mu_);
  bool freshLocked(const BlockNotice& n) const REQUIRES_SHARED(mu_);

  Clock& clock_;
  const std::string addr_;
  const bool sinkhole_;
  const Result<Template> tmpl_;

  SharedMutex mu_;
  Config config_ GUARDED_BY(mu_);
  std::shared_ptr<httpServer> server_ GUARDED_BY(mu_);
  std::string boundAddr_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<httpServer>> httpServers_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<tlsCloser>> tlsClosers_ GUARDED_BY(mu_);
  std::map<std::string, BlockNotice> recentBlocks_ GUARDED_BY(mu_);
  BlockNotice latest_ GUARDED_BY(mu_);

  // Last member: joined first when the server is destroyed.
  TaskGroup tasks_;
};

}  // namespace torvane::blockpage
