// The words the block page uses for the gateway's category and reason codes.
#pragma once

#include <string>
#include <string_view>

namespace torvane::blockpage {

// A category code as a title: adult_content -> "Adult Content"; blank -> "Uncategorized".
std::string displayCategory(std::string_view category);

// The sentence that explains a block, from the gateway's reason code and category.
std::string blockReason(std::string_view reasonCode, std::string_view category);

}  // namespace torvane::blockpage
