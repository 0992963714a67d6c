// Feeds arbitrary bytes to the events stream's line reader and parser as a server would send
// them, in pieces of varying size: nothing may crash, every event has a name, and no line
// longer than the cap gets through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/api/events.hpp"

namespace {

class MemoryBody final : public torvane::security::Body {
 public:
  MemoryBody(std::string_view data, size_t piece) : data_(data), piece_(piece == 0 ? 1 : piece) {}
  torvane::Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min({n, piece_, data_.size()});
    data_.copy(buf, k);
    data_.remove_prefix(k);
    return k;
  }
  torvane::Status close() override { return {}; }

 private:
  std::string_view data_;
  size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane;
  if (size == 0) return 0;
  const size_t piece = data[0] % 64 + 1;
  MemoryBody body(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  security::LineReader lines(body, 4096);
  api::sseParser parser;
  for (;;) {
    auto line = lines.next();
    if (!line || !*line) break;
    if ((*line)->size() >= 4096 || (*line)->find('\n') != std::string::npos) std::abort();
    if (auto ev = parser.line(**line)) {
      if (ev->Type.empty()) std::abort();
    }
  }
  return 0;
}
