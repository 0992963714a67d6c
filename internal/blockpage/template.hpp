// A small HTML template with contextual escaping, for pages built into the program.
//
// Actions: {{.Name}} inserts a value; {{if .Name}}...{{else}}...{{end}} chooses by the
// value's truth (a non-empty text, a set flag, a non-zero number). Where an insertion sits
// decides how it is escaped, so a value can never leave its place: HTML text and other
// quoted attribute values are entity-escaped; the value of a quoted src or href attribute is
// a URL, kept only with the scheme http or https (or none, a relative address) and otherwise
// replaced by a harmless "#ZgotmplZ", then normalised and entity-escaped. An insertion
// anywhere else (a tag name, an unquoted attribute) is refused when the template is parsed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.hpp"

namespace torvane::blockpage {

using TemplateValue = std::variant<std::string, bool, int64_t>;
using TemplateValues = std::map<std::string, TemplateValue, std::less<>>;

class Template {
 public:
  // Parses text; `fields` are the names the template may use, so that a misspelt name is
  // found when the template is parsed rather than when a page is filled.
  static Result<Template> parse(std::string name, std::string_view text, const std::vector<std::string>& fields);

  // Fills the template; fails when a value the template uses is missing.
  Result<std::string> execute(const TemplateValues& values) const;

  const std::string& name() const { return name_; }

  struct Node;

 private:
  std::string name_;
  std::shared_ptr<const std::vector<Node>> nodes_;
};

// The escapers the template applies, for tests and other callers that write HTML by hand.
std::string escapeHTML(std::string_view s);
std::string escapeURLAttr(std::string_view url);

}  // namespace torvane::blockpage
