// SHA-256, the one digest the agent computes itself: key identifiers, public-key pins,
// uninstall-token hashes, certificate fingerprints and stable adapter identifiers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace torvane::digest {

using Sha256 = std::array<uint8_t, 32>;

Sha256 sha256(std::span<const uint8_t> bytes);
Sha256 sha256(std::string_view bytes);

// Lower-case hex of the digest, the form fingerprints and token hashes are stored in.
std::string sha256Hex(std::string_view bytes);
std::string sha256Hex(std::span<const uint8_t> bytes);

}  // namespace torvane::digest
