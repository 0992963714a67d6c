#include "internal/platform/md4c.hpp"

#include <gtest/gtest.h>
#include <md4c.h>

#include <string>
#include <vector>

namespace torvane::platform {
namespace {

TEST(Md4c, OpensOnFirstUse) { EXPECT_EQ(loadMd4c(), ""); }

// The parse reaches the library with the text, the parser's callbacks and the caller's data.
TEST(Md4c, ForwardsTheParse) {
  std::vector<std::string> seen;
  MD_PARSER parser{};
  parser.enter_block = [](MD_BLOCKTYPE type, void*, void* self) {
    if (type == MD_BLOCK_H) static_cast<std::vector<std::string>*>(self)->push_back("heading");
    return 0;
  };
  parser.leave_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
  parser.enter_span = [](MD_SPANTYPE, void*, void*) { return 0; };
  parser.leave_span = [](MD_SPANTYPE, void*, void*) { return 0; };
  parser.text = [](MD_TEXTTYPE, const MD_CHAR* text, MD_SIZE size, void* self) {
    static_cast<std::vector<std::string>*>(self)->emplace_back(text, size);
    return 0;
  };
  const std::string md = "# Title\n";
  ASSERT_EQ(md_parse(md.data(), static_cast<MD_SIZE>(md.size()), &parser, &seen), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"heading", "Title"}));
}

}  // namespace
}  // namespace torvane::platform
