#include "internal/blockpage/server.hpp"

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/base/testing.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/sockets.hpp"

namespace torvane::blockpage {
namespace {

using namespace std::chrono_literals;

BlockNotice notice(std::string domain, std::string id, std::string category = "", std::string reason = "") {
  return {std::move(domain), std::move(id), std::move(category), std::move(reason), {}};
}

std::string page(Server& s, const std::string& domain, const BlockNotice& n = {}) {
  auto out = s.renderPage(domain, n);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : "";
}

bool has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

std::string referenceRow(std::string_view id) {
  return fmt::format("<dt>Reference</dt><dd class=\"mono\">{}</dd>", id);
}

// ---- recording ----

TEST(RecordBlockNotice, ValidatesAndCleans) {
  const struct {
    BlockNotice in;
    std::optional<std::string> storedAs;  // none: dropped
  } cases[] = {
      {notice("Example.COM.", "CF-1"), "example.com"},
      {notice("a-b_c.example", "CF-a1_b-2", "adult_content", "category"), "a-b_c.example"},
      {notice("example.com..", "CF-1"), "example.com."},  // only one trailing dot comes off
      {notice(".", "CF-1"), std::nullopt},
      {notice("", "CF-1"), std::nullopt},
      {notice(std::string(253, 'a'), "CF-1"), std::string(253, 'a')},
      {notice(std::string(254, 'a'), "CF-1"), std::nullopt},
      {notice(std::string(253, 'a') + ".", "CF-1"), std::string(253, 'a')},
      {notice("exa mple.com", "CF-1"), std::nullopt},
      {notice("ex<ample.com", "CF-1"), std::nullopt},
      {notice("b\xC3\xBC" "cher.example", "CF-1"), std::nullopt},
      {notice("example.com", ""), std::nullopt},
      {notice("example.com", "cf-1"), std::nullopt},
      {notice("example.com", "XY-1"), std::nullopt},
      {notice("example.com", "CF"), std::nullopt},
      {notice("example.com", "CF-"), "example.com"},
      {notice("example.com", "CF-a.b"), std::nullopt},
      {notice("example.com", "CF-" + std::string(61, 'x')), "example.com"},
      {notice("example.com", "CF-" + std::string(62, 'x')), std::nullopt},
      {notice("example.com", "CF-1", std::string(64, 'c')), "example.com"},
      {notice("example.com", "CF-1", std::string(65, 'c')), std::nullopt},
      {notice("example.com", "CF-1", "adult content"), std::nullopt},
      {notice("example.com", "CF-1", "", std::string(65, 'r')), std::nullopt},
      {notice("example.com", "CF-1", "", "no<match"), std::nullopt},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    auto s = Server::NewServerWithAddr("127.0.0.1:0", clock);
    BlockNotice in = c.in;
    in.At = TimePoint{} + 1h;  // ignored: the server stamps its own time
    s->RecordBlockNotice(in);
    auto got = s->LatestBlock();
    if (!c.storedAs) {
      EXPECT_FALSE(got) << "recorded " << c.in.Domain << " / " << c.in.CorrelationID;
      continue;
    }
    ASSERT_TRUE(got) << "dropped " << c.in.Domain << " / " << c.in.CorrelationID;
    EXPECT_EQ(*got, (BlockNotice{*c.storedAs, c.in.CorrelationID, c.in.Category, c.in.ReasonCode, clock.now()}));
  }
}

TEST(RecordBlockNotice, InvalidNoticeKeepsLatest) {
  FakeClock clock;
  auto s = Server::NewServerWithAddr("127.0.0.1:0", clock);
  s->RecordBlockNotice(notice("good.example", "CF-1"));
  s->RecordBlockNotice(notice("bad example", "CF-2"));
  s->RecordBlockNotice(notice("other.example", "cf-3"));
  ASSERT_TRUE(s->LatestBlock());
  EXPECT_EQ(s->LatestBlock()->Domain, "good.example");
}

TEST(RecordBlockNotice, TableHoldsTheNewest128) {
  FakeClock clock;
  auto s = Server::NewServerWithAddr("127.0.0.1:0", clock);
  for (int i = 0; i < 128; i++) {
    s->RecordBlockNotice(notice(fmt::format("d{}.example", i), fmt::format("CF-{}", i)));
    clock.advance(1s);
  }
  // A repeat replaces its own entry and is the newest now; nothing else goes.
  s->RecordBlockNotice(notice("d0.example", "CF-again"));
  clock.advance(1s);
  for (int i = 0; i < 128; i++) {
    EXPECT_TRUE(has(page(*s, fmt::format("d{}.example", i)), referenceRow(i == 0 ? "CF-again" : fmt::format("CF-{}", i))))
        << "d" << i << " lost after a repeat";
  }
  // The 129th distinct domain replaces the oldest one, which is d1 now.
  s->RecordBlockNotice(notice("new.example", "CF-new"));
  EXPECT_FALSE(has(page(*s, "d1.example"), "Reference"));
  EXPECT_TRUE(has(page(*s, "d0.example"), referenceRow("CF-again")));
  EXPECT_TRUE(has(page(*s, "d2.example"), referenceRow("CF-2")));
  EXPECT_TRUE(has(page(*s, "new.example"), referenceRow("CF-new")));
}

TEST(RecordBlockNotice, EntriesOutliveTenMinutesNot) {
  FakeClock clock;
  auto s = Server::NewServerWithAddr("127.0.0.1:0", clock);
  s->RecordBlockNotice(notice("old.example", "CF-old"));
  clock.advance(600s);
  ASSERT_TRUE(s->LatestBlock()) << "a block is valid for 600 s inclusive";
  EXPECT_TRUE(has(page(*s, "old.example"), referenceRow("CF-old")));
  clock.advance(1ns);
  EXPECT_FALSE(s->LatestBlock()) << "nothing new was recorded, yet the old block is past its time";
  EXPECT_FALSE(has(page(*s, "old.example"), "Reference"));
}

TEST(RecordBlockNotice, ExpiredEntriesMakeRoomBeforeEviction) {
  FakeClock clock;
  auto s = Server::NewServerWithAddr("127.0.0.1:0", clock);
  s->RecordBlockNotice(notice("keep.example", "CF-keep"));
  clock.advance(601s);
  for (int i = 0; i < 127; i++) s->RecordBlockNotice(notice(fmt::format("d{}.example", i), "CF-1"));
  s->RecordBlockNotice(notice("last.example", "CF-last"));
  // 128 live entries after the expired one went: the first of the live ones is still there.
  EXPECT_TRUE(has(page(*s, "d0.example"), referenceRow("CF-1")));
}

// ---- the page ----

struct PageCase {
  const char* name;
  Config config;
  std::string domain;
  BlockNotice notice;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

Config with(std::function<void(Config&)> f) {
  Config c;
  f(c);
  return c;
}

TEST(RenderPage, Fields) {
  const std::string defaultsMessage =
      "<p class=\"message\">This website has been blocked by your organization&#39;s content filtering policy.</p>";
  const PageCase cases[] = {
      {"defaults",
       Config{},
       "example.com",
       notice("example.com", "CF-7Q2", "malware", "security_baseline"),
       {"<title>Access Blocked</title>", "<h1>Access Blocked</h1>", "<span>Torvane Secure Web</span>", defaultsMessage,
        "<div class=\"domain mono\">example.com</div>", "<dt>Category</dt><dd>Malware</dd>",
        "<dt>Reason</dt><dd>This domain is associated with Malware and is always blocked by your organisation&#39;s "
        "security baseline.</dd>",
        referenceRow("CF-7Q2"), "<svg", "Website blocked", "role=\"alert\"", "<html lang=\"en\">",
        "<meta charset=\"utf-8\">", "Protected by Torvane &#183; "},
       {"<img", "Contact support", "<script"}},
      {"own texts",
       with([](Config& c) {
         c.BrandName = "Acme & Co";
         c.Title = "Nope <here>";
         c.Message = "Ask \"IT\"";
       }),
       "",
       {},
       {"<title>Nope &lt;here&gt;</title>", "<h1>Nope &lt;here&gt;</h1>", "<span>Acme &amp; Co</span>",
        "<p class=\"message\">Ask &#34;IT&#34;</p>", "<dd>Uncategorized</dd>",
        "<dd>This request was blocked by your organisation&#39;s Secure Web policy.</dd>"},
       {"class=\"domain", "Reference"}},
      {"empty brand and title",
       with([](Config& c) {
         c.BrandName = "";
         c.Title = "";
       }),
       "x.example",
       {},
       {"<span>Torvane Secure Web</span>", "<h1></h1>", "<title></title>"},
       {}},
      {"logo and support",
       with([](Config& c) {
         c.LogoURL = "https://acme.example/logo.png?s=28&v=2";
         c.SupportURL = "https://help.acme.example/ticket?from=block&x=1";
       }),
       "x.example",
       {},
       {"<img src=\"https://acme.example/logo.png?s=28&amp;v=2\" width=\"28\" height=\"28\" alt=\"Organization logo\" "
        "referrerpolicy=\"no-referrer\">",
        "<a class=\"support\" href=\"https://help.acme.example/ticket?from=block&amp;x=1\" target=\"_blank\" "
        "rel=\"noopener noreferrer\">Contact support</a>"},
       {"<svg"}},
      {"script logo and support",
       with([](Config& c) {
         c.LogoURL = "javascript:alert(document.domain)";
         c.SupportURL = "JAVASCRIPT:alert(1)";
       }),
       "x.example",
       {},
       {"<img src=\"#ZgotmplZ\"", "href=\"#ZgotmplZ\""},
       {"alert(", "javascript", "JAVASCRIPT"}},
      {"reference hidden",
       with([](Config& c) { c.ShowCorrelationID = false; }),
       "x.example",
       notice("x.example", "CF-9"),
       {},
       {"Reference", "CF-9"}},
      {"value with markup",
       Config{},
       "a<b&c.example",
       notice("a<b&c.example", "CF-\"1", "<i>", "domain"),
       {"<div class=\"domain mono\">a&lt;b&amp;c.example</div>", "<dd>&lt;i&gt;</dd>", referenceRow("CF-&#34;1")},
       {"<i>", "&amp;lt;", "&amp;amp;"}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    auto s = Server::NewServerWithAddr("127.0.0.1:0", clock);
    s->UpdateConfig(c.config);
    const std::string out = page(*s, c.domain, c.notice);
    for (const auto& p : c.present) EXPECT_TRUE(has(out, p)) << c.name << ": missing " << p << "\n" << out;
    for (const auto& a : c.absent) EXPECT_FALSE(has(out, a)) << c.name << ": unexpected " << a << "\n" << out;
  }
}

TEST(RenderPage, FooterCarriesTheLocalYear) {
  FakeClock clock(std::chrono::sys_days{std::chrono::year{2031} / 6 / 15});
  auto s = Server::NewServerWithAddr("127.0.0.1:0", clock);
  EXPECT_TRUE(has(page(*s, "x.example"), "Protected by Torvane &#183; 2031</footer>"));
}

TEST(RenderPage, ReferenceFromARecentBlock) {
  FakeClock clock;
  auto s = Server::NewServerWithAddr("127.0.0.1:0", clock);
  s->RecordBlockNotice(notice("example.com", "CF-recent"));
  EXPECT_TRUE(has(page(*s, "example.com", notice("example.com", "")), referenceRow("CF-recent")));
  // Without a domain in the notice, the request's own domain is looked up.
  EXPECT_TRUE(has(page(*s, "example.com"), referenceRow("CF-recent")));
  // The notice's own id comes first.
  EXPECT_TRUE(has(page(*s, "example.com", notice("example.com", "CF-given")), referenceRow("CF-given")));
  // Lookups take the domain as given.
  EXPECT_FALSE(has(page(*s, "Example.com"), "Reference"));
}

TEST(RenderPage, ConfigTakesEffectForTheNextPage) {
  auto s = Server::NewServerWithAddr("127.0.0.1:0");
  EXPECT_TRUE(has(page(*s, "x"), "<h1>Access Blocked</h1>"));
  s->UpdateConfig(with([](Config& c) { c.Title = "Stop"; }));
  EXPECT_TRUE(has(page(*s, "x"), "<h1>Stop</h1>"));
}

// ---- the main listener ----

class Listening : public ::testing::Test {
 protected:
  void SetUp() override {
    server = Server::NewServerWithAddr("127.0.0.1:0", clock);
    ASSERT_TRUE(server->Start());
    auto addr = server->Addr();
    const auto colon = addr.rfind(':');
    host = addr.substr(0, colon);
    port = std::stoi(addr.substr(colon + 1));
    client = std::make_unique<httplib::Client>(host, port);
    client->set_connection_timeout(5, 0);
    client->set_read_timeout(5, 0);
  }
  void TearDown() override { EXPECT_TRUE(server->Stop()); }

  FakeClock clock;
  std::shared_ptr<Server> server;
  std::string host;
  int port = 0;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(Listening, HealthAndUnknownPaths) {
  auto r = client->Get("/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  for (const char* path : {"/blocked/", "/", "/healthz", "/blocked/x"}) {
    auto n = client->Get(path);
    ASSERT_TRUE(n) << path;
    EXPECT_EQ(n->status, 404) << path;
  }
}

TEST_F(Listening, BlockedPageFromTheQuery) {
  auto r = client->Get("/blocked?domain=example.com&reason=security_baseline&category=malware&id=CF-42");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  EXPECT_TRUE(has(r->body, "<dd>Malware</dd>"));
  EXPECT_TRUE(has(r->body, "This domain is associated with Malware and is always blocked"));
  EXPECT_TRUE(has(r->body, referenceRow("CF-42")));

  auto p = client->Get("/blocked?domain=example.com&reason=category&category=phishing_and_fraud");
  ASSERT_TRUE(p);
  EXPECT_TRUE(has(p->body, "<dd>Phishing And Fraud</dd>"));

  auto post = client->Post("/blocked?domain=posted.example", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_TRUE(has(post->body, ">posted.example</div>"));
}

// Whatever the method, a request gets its page; only a body, when there is one, is read first.
TEST_F(Listening, AnyMethodGetsThePage) {
  struct Case {
    const char* name;
    std::string request;
    std::string status;  // the response's first line
    std::string domain;  // shown on the page, when not empty
  };
  const std::string tail = " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  const std::vector<Case> cases = {
      {"TRACE", "TRACE /blocked?domain=traced.example" + tail + "\r\n", "HTTP/1.1 200 OK", "traced.example"},
      {"POST without a body", "POST /blocked?domain=posted.example" + tail + "\r\n", "HTTP/1.1 200 OK",
       "posted.example"},
      {"POST with a body", "POST /blocked?domain=form.example" + tail + "Content-Length: 5\r\n\r\na=b&c",
       "HTTP/1.1 200 OK", "form.example"},
      {"CONNECT to the page server", "CONNECT 127.0.0.1:443" + tail + "\r\n", "HTTP/1.1 404 Not Found", ""},
      {"TRACE elsewhere", "TRACE /other" + tail + "\r\n", "HTTP/1.1 404 Not Found", ""},
      {"PROPFIND", "PROPFIND /blocked?domain=dav.example" + tail + "\r\n", "HTTP/1.1 200 OK", "dav.example"},
      {"PROPFIND with a body", "PROPFIND /blocked?domain=davbody.example" + tail + "Content-Length: 6\r\n\r\n<a/>\r\n",
       "HTTP/1.1 200 OK", "davbody.example"},
      {"a method nobody defined", "BREW /blocked?domain=pot.example" + tail + "\r\n", "HTTP/1.1 200 OK", "pot.example"},
      {"a made-up method elsewhere", "BREW /other" + tail + "\r\n", "HTTP/1.1 404 Not Found", ""},
      {"a method that is no token", "BR(EW /blocked?domain=pot.example" + tail + "\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"TRACE with a body", "TRACE /blocked?domain=tracebody.example" + tail + "Content-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK", "tracebody.example"},
      {"CONNECT with a body", "CONNECT /blocked?domain=connectbody.example" + tail + "Content-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK", "connectbody.example"},
      {"TRACE with a chunked body",
       "TRACE /blocked?domain=chunked.example" + tail + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", "chunked.example"},
  };
  auto to = platform::AddrPort::parse(host + ":" + std::to_string(port));
  ASSERT_TRUE(to);
  auto intr = platform::NetInterrupt::make();
  ASSERT_TRUE(intr);
  for (const auto& c : cases) {
    const auto deadline = platform::NetClock::now() + std::chrono::seconds(10);
    auto conn = platform::TcpStream::dial(*to, deadline, *intr);
    ASSERT_TRUE(conn) << c.name;
    ASSERT_TRUE(conn->writeAll({reinterpret_cast<const uint8_t*>(c.request.data()), c.request.size()}, deadline, *intr));
    std::string response;
    uint8_t byte = 0;
    while (conn->readFull({&byte, 1}, deadline, *intr)) response += static_cast<char>(byte);
    EXPECT_TRUE(response.starts_with(c.status + "\r\n")) << c.name << ":\n" << response.substr(0, 200);
    if (!c.domain.empty()) {
      EXPECT_TRUE(has(response, ">" + c.domain + "</div>")) << c.name;
    }
  }
}

// The answers that came back on one connection, in order, and whether the server ended it.
struct Answers {
  std::vector<std::string> statuses;  // each answer's status line
  std::vector<std::string> headers;   // each answer's header lines, as sent
  std::vector<std::string> bodies;
  bool ended = false;
};

// Sends request as it stands on one connection and reads what comes back until the server
// closes it (or 20 s pass: a connection left open shows as not ended).
Answers exchangeRaw(const std::string& host, int port, const std::string& request) {
  Answers out;
  auto to = platform::AddrPort::parse(host + ":" + std::to_string(port));
  auto intr = platform::NetInterrupt::make();
  if (!to || !intr) {
    ADD_FAILURE() << "no address or interrupt";
    return out;
  }
  const auto deadline = platform::NetClock::now() + std::chrono::seconds(20);
  auto conn = platform::TcpStream::dial(*to, deadline, *intr);
  if (!conn) {
    ADD_FAILURE() << conn.error().message();
    return out;
  }
  if (!conn->writeAll({reinterpret_cast<const uint8_t*>(request.data()), request.size()}, deadline, *intr)) {
    ADD_FAILURE() << "request not sent";
    return out;
  }
  std::string raw;
  uint8_t byte = 0;
  for (;;) {
    auto st = conn->readFull({&byte, 1}, deadline, *intr);
    if (!st) {
      out.ended = platform::TcpStream::isEOF(st.error());
      break;
    }
    raw += static_cast<char>(byte);
  }
  // Each answer: a status line, headers, a blank line and Content-Length bytes of body.
  while (!raw.empty()) {
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
      ADD_FAILURE() << "a partial answer: " << raw;
      break;
    }
    const std::string head = raw.substr(0, end + 2);
    raw.erase(0, end + 4);
    out.statuses.push_back(head.substr(0, head.find("\r\n")));
    out.headers.push_back(head.substr(head.find("\r\n") + 2));
    size_t length = 0;
    for (const auto& line : text::split(head, "\r\n")) {
      if (line.starts_with("Content-Length: ")) length = std::stoul(line.substr(16));
    }
    out.bodies.push_back(raw.substr(0, length));
    raw.erase(0, std::min(length, raw.size()));
  }
  return out;
}

// Every request gets one answer, and the connection stays in step with what the client
// sent. A request the server cannot read is answered once with 400 and ends its connection:
// nothing after it can be told from its headers, which would otherwise each be answered as a
// request of their own. A body is read whatever the method, so the next request is found.
TEST_F(Listening, RequestsOnOneConnectionStayInStep) {
  const std::string headers = "Host: 127.0.0.1\r\nUser-Agent: raw/1\r\nAccept: */*\r\n";
  const std::string health = "GET /health HTTP/1.1\r\n" + headers + "\r\n";
  const std::string lastHealth = "GET /health HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string bad = "HTTP/1.1 400 Bad Request";
  struct Case {
    const char* name;
    std::string sent;
    std::vector<std::string> statuses;
    bool announcesClose;  // the last answer says the connection ends
    std::string firstBodyHas;
  };
  const std::vector<Case> cases = {
      {"a method that is no token", "BR(EW /blocked?domain=pot.example HTTP/1.1\r\n" + headers + "\r\n" + health,
       {bad}, true, ""},
      {"a method of control characters", "G\x01T /blocked HTTP/1.1\r\n" + headers + "\r\n" + health, {bad}, true, ""},
      {"no method", " /blocked HTTP/1.1\r\n" + headers + "\r\n" + health, {bad}, true, ""},
      {"no version", "GET /blocked\r\n" + headers + "\r\n" + health, {bad}, false, ""},
      {"a version nobody speaks", "GET /blocked HTTP/7.1\r\n" + headers + "\r\n" + health, {bad}, false, ""},
      {"TRACE with a body", "TRACE /blocked?domain=t.example HTTP/1.1\r\n" + headers + "Content-Length: 5\r\n\r\nhello" +
       lastHealth, {ok, ok}, true, ">t.example</div>"},
      {"CONNECT with a body", "CONNECT /blocked?domain=c.example HTTP/1.1\r\n" + headers + "Content-Length: 3\r\n\r\nabc" +
       lastHealth, {ok, ok}, true, ">c.example</div>"},
      {"TRACE without a body", "TRACE /blocked?domain=t.example HTTP/1.1\r\n" + headers + "\r\n" + lastHealth, {ok, ok},
       true, ">t.example</div>"},
      {"two plain requests", health + lastHealth, {ok, ok}, true, "ok"},
      {"a line break after a body", "POST /health HTTP/1.1\r\n" + headers + "Content-Length: 3\r\n\r\nabc\r\n" + lastHealth,
       {ok, ok}, true, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answers got = exchangeRaw(host, port, c.sent);
    EXPECT_EQ(got.statuses, c.statuses);
    EXPECT_TRUE(got.ended) << "the connection was left open";
    if (!got.headers.empty()) {
      EXPECT_EQ(has(got.headers.back(), "Connection: close\r\n"), c.announcesClose) << got.headers.back();
    }
    if (!c.firstBodyHas.empty() && !got.bodies.empty()) {
      EXPECT_TRUE(has(got.bodies.front(), c.firstBodyHas)) << got.bodies.front().substr(0, 200);
    }
  }
}

TEST_F(Listening, BlockedPageWithoutKeys) {
  auto r = client->Get("/blocked");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(has(r->body, "class=\"domain"));
  EXPECT_TRUE(has(r->body, "<dd>Uncategorized</dd>"));
  EXPECT_TRUE(has(r->body, "<dd>This request was blocked by your organisation&#39;s Secure Web policy.</dd>"));
  EXPECT_FALSE(has(r->body, "Reference"));
}

TEST_F(Listening, BlockedPageEscapesTheQueryOnce) {
  auto r = client->Get("/blocked?domain=%3Cb%3E%26x.example");
  ASSERT_TRUE(r);
  EXPECT_TRUE(has(r->body, ">&lt;b&gt;&amp;x.example</div>")) << r->body;
  EXPECT_FALSE(has(r->body, "<b>"));
}

TEST_F(Listening, BlockedPageFindsTheRecentReference) {
  server->RecordBlockNotice(notice("example.com", "CF-rec"));
  auto r = client->Get("/blocked?domain=example.com");
  ASSERT_TRUE(r);
  EXPECT_TRUE(has(r->body, referenceRow("CF-rec")));
}

// Records, configuration changes and page requests from many threads at once; run under
// TSan and repeated, this is where a missing lock shows.
TEST_F(Listening, ConcurrentUse) {
  std::atomic<bool> stop{false};
  std::vector<std::jthread> writers;
  writers.emplace_back([&] {
    for (int i = 0; !stop; i++) server->RecordBlockNotice(notice(fmt::format("d{}.example", i % 300), "CF-1"));
  });
  writers.emplace_back([&] {
    for (int i = 0; !stop; i++) {
      server->UpdateConfig(with([&](Config& c) { c.Title = fmt::format("t{}", i); }));
      (void)server->LatestBlock();
    }
  });
  std::vector<std::jthread> readers;
  std::atomic<int> pages{0};
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&, t] {
      httplib::Client c(host, port);
      c.set_read_timeout(5, 0);
      for (int i = 0; i < 30; i++) {
        auto r = c.Get(fmt::format("/blocked?domain=d{}.example", (i * 7 + t) % 300));
        if (r && r->status == 200) pages++;
      }
    });
  }
  readers.clear();
  stop = true;
  writers.clear();
  EXPECT_EQ(pages.load(), 90);
}

TEST(Start, TakenPortFails) {
  auto first = Server::NewServerWithAddr("127.0.0.1:0");
  ASSERT_TRUE(first->Start());
  auto second = Server::NewServerWithAddr(first->Addr());
  auto st = second->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("block page server listen: ")) << st.error().message();
  EXPECT_TRUE(second->Stop()) << "a server that never started stops without error";
  EXPECT_TRUE(first->Stop());
}

TEST(Stop, ClosesTheListener) {
  auto s = Server::NewServerWithAddr("127.0.0.1:0");
  ASSERT_TRUE(s->Start());
  const std::string addr = s->Addr();
  ASSERT_TRUE(s->Stop());
  const auto colon = addr.rfind(':');
  httplib::Client c(addr.substr(0, colon), std::stoi(addr.substr(colon + 1)));
  c.set_connection_timeout(2, 0);
  EXPECT_FALSE(c.Get("/health"));
}

// The page is answered again and again right after start and stop, so a start that
// returned before the server could be stopped would hang here (bounded by ctest's limit).
TEST(Stop, RightAfterStart) {
  for (int i = 0; i < 20; i++) {
    auto s = Server::NewServerWithAddr("127.0.0.1:0");
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(s->Stop());
  }
}

}  // namespace
}  // namespace torvane::blockpage
