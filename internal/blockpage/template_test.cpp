#include "internal/blockpage/template.hpp"

#include <gtest/gtest.h>

namespace torvane::blockpage {
namespace {

std::string fill(std::string_view text, TemplateValues values) {
  std::vector<std::string> fields;
  for (const auto& [k, v] : values) fields.push_back(k);
  auto t = Template::parse("t", text, fields);
  EXPECT_TRUE(t) << t.error().message();
  if (!t) return "";
  auto out = t->execute(values);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : "";
}

// Each value lands escaped once for where it stands; the same text in a src/href is a URL.
TEST(Template, EscapesByContext) {
  const struct {
    const char* tmpl;
    const char* value;
    const char* want;
  } cases[] = {
      {"<p>{{.V}}</p>", "a<b&c\"d'e>", "<p>a&lt;b&amp;c&#34;d&#39;e&gt;</p>"},
      {"<p>{{.V}}</p>", "&lt;", "<p>&amp;lt;</p>"},  // an entity in a value is text, not markup
      {"<title>{{.V}}</title>", "</title><script>", "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      {"<div title=\"{{.V}}\"></div>", "x\" onload=\"y", "<div title=\"x&#34; onload=&#34;y\"></div>"},
      {"<div title='{{.V}}'></div>", "it's", "<div title='it&#39;s'></div>"},
      {"<a href=\"{{.V}}\">s</a>", "https://help.example/a?b=1&c=2", "<a href=\"https://help.example/a?b=1&amp;c=2\">s</a>"},
      {"<img src=\"{{.V}}\">", "https://x.example/logo.png", "<img src=\"https://x.example/logo.png\">"},
      {"<img src=\"{{.V}}\">", "HTTP://X.example/l.png", "<img src=\"HTTP://X.example/l.png\">"},
      {"<img src=\"{{.V}}\">", "/logo.png", "<img src=\"/logo.png\">"},
      {"<img src=\"{{.V}}\">", "img/a:b.png", "<img src=\"img/a:b.png\">"},  // a colon in the path
      {"<img src=\"{{.V}}\">", "//cdn.example/l.png", "<img src=\"//cdn.example/l.png\">"},
      {"<img src=\"{{.V}}\">", "https://x.example/a b\"c<d", "<img src=\"https://x.example/a%20b%22c%3Cd\">"},
      {"<img src=\"{{.V}}\">", "https://x.example/caf\xC3\xA9", "<img src=\"https://x.example/caf%C3%A9\">"},
      {"<IMG SRC=\"{{.V}}\">", "javascript:alert(1)", "<IMG SRC=\"#ZgotmplZ\">"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill(c.tmpl, {{"V", std::string(c.value)}}), c.want) << c.tmpl << " / " << c.value;
}

// Only http and https survive as addresses: anything that could run code or stand in for a
// page is replaced, however it is spelt.
TEST(Template, NeutralisesOtherSchemes) {
  const char* unsafe[] = {
      "javascript:alert(1)",
      "JavaScript:alert(document.cookie)",
      " javascript:alert(1)",
      "java\tscript:alert(1)",
      "javascript&colon;alert(1):x",
      "data:image/svg+xml;base64,PHN2Zz4=",
      "data:text/html,<script>alert(1)</script>",
      "vbscript:msgbox(1)",
      "file:///etc/passwd",
      "ftp://x.example/",
      "mailto:help@example.com",
  };
  for (const char* u : unsafe) {
    for (const char* tmpl : {"<img src=\"{{.V}}\">", "<a href=\"{{.V}}\">x</a>"}) {
      const std::string out = fill(tmpl, {{"V", std::string(u)}});
      EXPECT_NE(out.find("\"#ZgotmplZ\""), std::string::npos) << tmpl << " / " << u << " -> " << out;
    }
  }
}

TEST(Template, Conditionals) {
  const char* t = "{{if .A}}a{{else}}not-a{{end}}|{{if .B}}b{{end}}|{{if .N}}n{{end}}";
  EXPECT_EQ(fill(t, {{"A", std::string("x")}, {"B", true}, {"N", int64_t{2}}}), "a|b|n");
  EXPECT_EQ(fill(t, {{"A", std::string()}, {"B", false}, {"N", int64_t{0}}}), "not-a||");
  EXPECT_EQ(fill("{{if .A}}{{if .B}}both{{end}}{{end}}", {{"A", true}, {"B", true}}), "both");
  EXPECT_EQ(fill("{{if .A}}{{if .B}}both{{end}}{{end}}", {{"A", true}, {"B", false}}), "");
  EXPECT_EQ(fill("{{.N}}", {{"N", int64_t{2026}}}), "2026");
}

TEST(Template, RefusesWhatItCannotEscape) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"{{.Missing}}", "unknown field"},
      {"{{Title}}", "unknown action"},
      {"<{{.V}}>", "tag name"},
      {"<a href={{.V}}>", "unquoted attribute"},
      {"<a {{.V}}>", "inside a tag"},
      {"{{if .V}}x", "if without end"},
      {"x{{end}}", "end without if"},
      {"{{else}}", "else without if"},
      {"{{if .V}}<a href=\"{{end}}\">", "branches end in different contexts"},
      {"<p {{.V", "unclosed action"},
      {"<p", "ends inside a tag"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Template::parse("t", c.text, {"V"})) << c.why << ": " << c.text;
  }
}

TEST(Template, MissingValueFailsExecution) {
  auto t = Template::parse("t", "<p>{{.V}}</p>", {"V"});
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->execute({}));
}

}  // namespace
}  // namespace torvane::blockpage
