#include "internal/blockpage/template.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace torvane::blockpage {

namespace {

// Where the template text stands at a point, as far as escaping is concerned.
enum class State { Text, TagName, InTag, AttrName, AfterAttrName, BeforeValue, ValueDQ, ValueSQ, ValueUnquoted };

struct Context {
  State state = State::Text;
  std::string attr;  // the attribute being named or valued, lower case
  bool operator==(const Context&) const = default;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

Context advance(Context c, std::string_view text) {
  for (char ch : text) {
    switch (c.state) {
      case State::Text:
        if (ch == '<') c.state = State::TagName;
        break;
      case State::TagName:
        if (ch == '>') c.state = State::Text;
        else if (isSpace(ch)) c.state = State::InTag;
        break;
      case State::InTag:
        if (ch == '>') c.state = State::Text;
        else if (!isSpace(ch) && ch != '/') c = {State::AttrName, std::string(1, lower(ch))};
        break;
      case State::AttrName:
        if (ch == '=') c.state = State::BeforeValue;
        else if (ch == '>') c = {State::Text, ""};
        else if (isSpace(ch)) c.state = State::AfterAttrName;
        else c.attr += lower(ch);
        break;
      case State::AfterAttrName:
        if (ch == '=') c.state = State::BeforeValue;
        else if (ch == '>') c = {State::Text, ""};
        else if (!isSpace(ch)) c = {State::AttrName, std::string(1, lower(ch))};
        break;
      case State::BeforeValue:
        if (ch == '"') c.state = State::ValueDQ;
        else if (ch == '\'') c.state = State::ValueSQ;
        else if (ch == '>') c = {State::Text, ""};
        else if (!isSpace(ch)) c.state = State::ValueUnquoted;
        break;
      case State::ValueDQ:
        if (ch == '"') c = {State::InTag, ""};
        break;
      case State::ValueSQ:
        if (ch == '\'') c = {State::InTag, ""};
        break;
      case State::ValueUnquoted:
        if (ch == '>') c = {State::Text, ""};
        else if (isSpace(ch)) c = {State::InTag, ""};
        break;
    }
  }
  return c;
}

enum class Escape { Text, Attr, URL };

bool truthy(const TemplateValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return !s->empty();
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  return std::get<int64_t>(v) != 0;
}

std::string textOf(const TemplateValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return std::to_string(std::get<int64_t>(v));
}

// Only web addresses may be followed or fetched: javascript:, data:, vbscript: and every
// other scheme could run code or stand in for a page. A colon after the first /, ? or # is
// part of a path or query, not a scheme.
bool safeURL(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  const size_t slash = url.find_first_of("/?#");
  if (slash != std::string_view::npos && slash < colon) return true;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme += lower(c);
  return scheme == "http" || scheme == "https";
}

// Percent-encodes what may not stand in a URL as written (blanks, quotes, angle brackets,
// control and non-ASCII bytes) and keeps the rest, escapes included, as it is.
std::string normaliseURL(std::string_view url) {
  static constexpr std::string_view kKeep = "-._~:/?#[]@!$&'()*+,;=%";
  std::string out;
  for (unsigned char c : url) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

struct Template::Node {
  enum class Kind { Literal, Insert, If } kind = Kind::Literal;
  std::string text;  // the literal, or the field's name
  Escape escape = Escape::Text;
  std::vector<Node> then, otherwise;
};

std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string escapeURLAttr(std::string_view url) {
  if (!safeURL(url)) return "#ZgotmplZ";
  return escapeHTML(normaliseURL(url));
}

namespace {

struct Parser {
  std::string_view text;
  size_t pos = 0;
  const std::vector<std::string>& fields;

  // Parses up to the end of the text or to an {{else}} / {{end}}, which it leaves in `stop`.
  Result<std::vector<Template::Node>> parseList(Context& ctx, std::string& stop) {
    std::vector<Template::Node> out;
    stop.clear();
    while (pos < text.size()) {
      const size_t open = text.find("{{", pos);
      const std::string_view literal = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      if (!literal.empty()) {
        ctx = advance(ctx, literal);
        out.push_back({Template::Node::Kind::Literal, std::string(literal), Escape::Text, {}, {}});
      }
      if (open == std::string_view::npos) {
        pos = text.size();
        break;
      }
      const size_t close = text.find("}}", open + 2);
      if (close == std::string_view::npos) return failf("unclosed action at offset {}", open);
      std::string_view action = text.substr(open + 2, close - open - 2);
      pos = close + 2;
      if (action == "else" || action == "end") {
        stop = std::string(action);
        return out;
      }
      if (action.starts_with("if ")) {
        auto field = fieldName(action.substr(3), open);
        if (!field) return fail(field.error());
        Template::Node node{Template::Node::Kind::If, *field, Escape::Text, {}, {}};
        const Context before = ctx;
        std::string ended;
        auto then = parseList(ctx, ended);
        if (!then) return fail(then.error());
        node.then = std::move(*then);
        Context afterElse = before;
        if (ended == "else") {
          auto otherwise = parseList(afterElse, ended);
          if (!otherwise) return fail(otherwise.error());
          node.otherwise = std::move(*otherwise);
        }
        if (ended != "end") return failf("{{{{if}}}} at offset {} has no {{{{end}}}}", open);
        if (!(ctx == afterElse)) return failf("the branches of {{{{if}}}} at offset {} end in different contexts", open);
        out.push_back(std::move(node));
        continue;
      }
      auto field = fieldName(action, open);
      if (!field) return fail(field.error());
      Escape esc;
      switch (ctx.state) {
        case State::Text: esc = Escape::Text; break;
        case State::ValueDQ:
        case State::ValueSQ: esc = ctx.attr == "src" || ctx.attr == "href" ? Escape::URL : Escape::Attr; break;
        default: return failf("{{{{.{}}}}} at offset {} stands outside text or a quoted attribute value", *field, open);
      }
      out.push_back({Template::Node::Kind::Insert, *field, esc, {}, {}});
    }
    return out;
  }

  Result<std::string> fieldName(std::string_view action, size_t at) const {
    if (!action.starts_with('.')) return failf("unknown action {:?} at offset {}", std::string(action), at);
    std::string name(action.substr(1));
    if (std::find(fields.begin(), fields.end(), name) == fields.end()) {
      return failf("unknown field {:?} at offset {}", name, at);
    }
    return name;
  }
};

Status executeList(const std::vector<Template::Node>& nodes, const TemplateValues& values, std::string& out) {
  for (const auto& n : nodes) {
    if (n.kind == Template::Node::Kind::Literal) {
      out += n.text;
      continue;
    }
    auto it = values.find(n.text);
    if (it == values.end()) return failf("no value for {:?}", n.text);
    if (n.kind == Template::Node::Kind::If) {
      if (auto st = executeList(truthy(it->second) ? n.then : n.otherwise, values, out); !st) return st;
      continue;
    }
    const std::string v = textOf(it->second);
    out += n.escape == Escape::URL ? escapeURLAttr(v) : escapeHTML(v);
  }
  return ok();
}

}  // namespace

Result<Template> Template::parse(std::string name, std::string_view text, const std::vector<std::string>& fields) {
  Parser p{text, 0, fields};
  Context ctx;
  std::string stop;
  auto nodes = p.parseList(ctx, stop);
  if (!nodes) return fail(wrap("template " + name, nodes.error()));
  if (!stop.empty()) return failf("template {}: {{{{{}}}}} without {{{{if}}}}", name, stop);
  if (ctx.state != State::Text) return failf("template {}: ends inside a tag", name);
  Template t;
  t.name_ = std::move(name);
  t.nodes_ = std::make_shared<const std::vector<Node>>(std::move(*nodes));
  return t;
}

Result<std::string> Template::execute(const TemplateValues& values) const {
  std::string out;
  if (!nodes_) return failf("template {:?} is empty", name_);
  if (auto st = executeList(*nodes_, values, out); !st) return fail(wrap("template " + name_, st.error()));
  return out;
}

}  // namespace torvane::blockpage
