#include "internal/base/digest.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "internal/base/text.hpp"

namespace torvane::digest {
namespace {

TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b", 3),  // embedded zero bytes count
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256Hex(c.input), c.hex) << text::quote(c.input);
    const std::vector<uint8_t> bytes(c.input.begin(), c.input.end());
    EXPECT_EQ(sha256Hex(std::span<const uint8_t>(bytes)), c.hex);
    EXPECT_EQ(text::hexEncode(std::span<const uint8_t>(sha256(c.input))), c.hex);
  }
}

}  // namespace
}  // namespace torvane::digest
