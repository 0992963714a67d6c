// The pipe server's handling of one request line, on a normal and a read-only server: every
// input gets exactly one answer line that decodes as a Response, and "invalid json" answers
// carry an empty id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/ipc/handler_fake.hpp"
#include "internal/ipc/server.hpp"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ipc::FakeHandler handler;
  static auto logger = log::Discard();
  std::string_view line(reinterpret_cast<const char*>(data), size);
  ipc::Caller caller;
  for (bool readOnly : {false, true}) {
    std::string answer = ipc::answerLine(line, &handler, readOnly, Context::background(), caller, *logger);
    if (answer.find('\n') != std::string::npos) std::abort();
    auto resp = ipc::unmarshal<ipc::Response>(answer);
    if (!resp) std::abort();
    if (!resp->OK && resp->Error.empty()) std::abort();
    if (resp->Error == "invalid json" && !resp->ID.empty()) std::abort();
  }
  return 0;
}
