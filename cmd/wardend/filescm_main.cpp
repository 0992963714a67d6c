// wardend for the program tests: its service manager and event log are the file-backed
// stand-ins under PROGRAMDATA, so that a test can install, start, stop and remove the
// service without touching the machine's systemd or journal.
#include <string>
#include <vector>

#include "cmd/wardend/wardend.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/platform/eventlog_file_testing.hpp"
#include "internal/platform/scm_file_testing.hpp"
#include "internal/service/service.hpp"

int main(int argc, char** argv) {
  using namespace torvane;
  service::connectHook = platform::scm::connectFileBacked;
  service::runServiceHook = platform::scm::runFileBackedService;
  platform::openEventLogHook = platform::openFileEventLog;
  buildinfo::InitFromEnvironment();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return wardend::runMain(argc > 0 ? argv[0] : "wardend", args);
}
