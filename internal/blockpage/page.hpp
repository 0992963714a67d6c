// The block page built into the program, and the values it is filled with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace torvane::blockpage {

// The page's template text (one self-contained document: no scripts, no outside sheets).
extern const std::string_view kPageTemplate;

// The names the page's template uses.
const std::vector<std::string>& pageFields();

}  // namespace torvane::blockpage
