// The block page filled with texts from requests (Host header, query) and from the control
// plane (logo and support addresses): no value ever adds markup or leaves its attribute, and
// no address with a scheme other than http(s) reaches the page. The input is six texts
// separated by newlines: domain, correlation id, category, reason, logo and support address.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/blockpage/server.hpp"

using namespace torvane;
using namespace torvane::blockpage;

namespace {

std::string render(Server& s, const std::vector<std::string>& f) {
  Config c;
  c.LogoURL = f[4];
  c.SupportURL = f[5];
  s.UpdateConfig(c);
  auto page = s.renderPage(f[0], {f[0], f[1], f[2], f[3], {}});
  if (!page) std::abort();
  return *page;
}

bool hasScriptScheme(std::string page) {
  std::transform(page.begin(), page.end(), page.begin(), [](unsigned char ch) { return std::tolower(ch); });
  for (const char* attr : {"src=\"", "href=\""}) {
    for (size_t at = page.find(attr); at != std::string::npos; at = page.find(attr, at + 1)) {
      const size_t start = at + std::string(attr).size();
      const std::string value = page.substr(start, page.find('"', start) - start);
      const size_t colon = value.find(':');
      if (colon == std::string::npos || value.find_first_of("/?#") < colon) continue;
      const std::string scheme = value.substr(0, colon);
      if (scheme != "http" && scheme != "https") return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FakeClock clock;
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == '\n' && fields.size() < 6) {
      fields.emplace_back();
    } else {
      fields.back() += static_cast<char>(data[i]);
    }
  }
  fields.resize(6);
  auto s = Server::NewServerWithAddr("127.0.0.1:0", clock);
  const std::string page = render(*s, fields);

  // The same page with each value replaced by an inert one that keeps its truth: the
  // markup characters must come out the same, so none of them came from a value.
  std::vector<std::string> inert;
  for (const auto& f : fields) inert.push_back(f.empty() ? "" : "x");
  const std::string shape = render(*s, inert);
  for (char c : {'<', '>', '"'}) {
    if (std::count(page.begin(), page.end(), c) != std::count(shape.begin(), shape.end(), c)) std::abort();
  }
  if (hasScriptScheme(page)) std::abort();
  return 0;
}
