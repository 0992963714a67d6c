// The notification-area item's icons: the brand mark with a coloured status dot in its lower
// right corner, one per visual state, each an icon file built in memory.
#pragma once

#include <array>
#include <optional>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace torvane::tray {

// An RGBA raster with alpha-premultiplied colour, rows top to bottom.
struct RGBAImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;  // width * height * 4

  std::array<uint8_t, 4> at(int x, int y) const;
  void set(int x, int y, std::array<uint8_t, 4> c);
};

using Colour = std::array<uint8_t, 4>;

inline constexpr Colour kRingColour{17, 17, 17, 255};
inline constexpr Colour kFallbackBrandColour{22, 163, 74, 255};
inline constexpr int kTrayIconSize = 32;

// The brand icon compiled into the program, unchanged: the source of the item's artwork.
std::span<const uint8_t> brandIcon();
// The brand mark as the item shows it: 32x32 without a dot, in the icon form every image
// loader reads (panels load the item's icon file with theirs, and GDK's refuses an icon
// that carries a PNG). Computed once.
std::span<const uint8_t> brandTrayIcon();

// The icon for a visual state; the brand mark for a state that has none.
std::span<const uint8_t> trayIconFor(std::string_view visual);

// The brand image scaled to 32x32, computed once.
const RGBAImage& brandBase();
// The brand image, or a 32x32 square of the fallback colour when the brand icon does not
// hold a PNG.
RGBAImage decodeBrandSource();
Result<RGBAImage> decodeICOEmbeddedPNG(std::span<const uint8_t> ico);
Result<RGBAImage> decodePNG(std::span<const uint8_t> png);
std::vector<uint8_t> encodeBrandedTrayICO(Colour dot);
RGBAImage resizeNearestRGBA(const RGBAImage& src, int n);
std::vector<uint8_t> encodeICOFromRGBA(const RGBAImage& img);

// The dot colour of each visual state (empty for an unknown state).
std::optional<Colour> dotColour(std::string_view visual);

}  // namespace torvane::tray
