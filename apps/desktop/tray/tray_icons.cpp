#include "apps/desktop/tray/tray_icons.hpp"

#include <png.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace torvane::tray {
namespace {

constexpr uint8_t kBrandIconBytes[] = {
#include "apps/desktop/tray/brand_icon.inc"
};

struct DotRow {
  std::string_view visual;
  Colour colour;
};
constexpr DotRow kDots[] = {
    {"connected", {22, 163, 74, 255}},   {"pending", {245, 158, 11, 255}}, {"disconnected", {161, 161, 170, 255}},
    {"blocked", {239, 68, 68, 255}},     {"error", {239, 68, 68, 255}},    {"offline", {113, 113, 122, 255}},
};

uint16_t le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

std::array<uint8_t, 4> RGBAImage::at(int x, int y) const {
  const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 4;
  return {pix[i], pix[i + 1], pix[i + 2], pix[i + 3]};
}

void RGBAImage::set(int x, int y, std::array<uint8_t, 4> c) {
  const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 4;
  std::memcpy(&pix[i], c.data(), 4);
}

std::span<const uint8_t> brandIcon() { return {kBrandIconBytes, sizeof kBrandIconBytes}; }

std::optional<Colour> dotColour(std::string_view visual) {
  for (const auto& row : kDots) {
    if (row.visual == visual) return row.colour;
  }
  return std::nullopt;
}

Result<RGBAImage> decodePNG(std::span<const uint8_t> png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return fail("png: " + std::string(image.message));
  }
  image.format = PNG_FORMAT_RGBA;
  RGBAImage out;
  out.width = int(image.width);
  out.height = int(image.height);
  out.pix.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pix.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    return fail("png: " + msg);
  }
  // Held premultiplied, as drawing a decoded image into a raster leaves it.
  for (size_t i = 0; i + 3 < out.pix.size(); i += 4) {
    const unsigned a = out.pix[i + 3];
    for (size_t k = 0; k < 3; ++k) out.pix[i + k] = uint8_t((out.pix[i + k] * a + 127) / 255);
  }
  return out;
}

Result<RGBAImage> decodeICOEmbeddedPNG(std::span<const uint8_t> ico) {
  if (ico.size() < 22) return fail("ico too short");
  if (le16(ico, 4) == 0) return fail("ico has no images");
  const uint64_t size = le32(ico, 14);
  const uint64_t offset = le32(ico, 18);
  if (size == 0 || offset + size > ico.size()) return fail("ico image bounds");
  const auto img = ico.subspan(size_t(offset), size_t(size));
  static constexpr uint8_t kPNGMagic[] = {0x89, 'P', 'N', 'G'};
  if (size >= 8 && std::memcmp(img.data(), kPNGMagic, sizeof kPNGMagic) == 0) return decodePNG(img);
  return fail("ico image is not png");
}

RGBAImage resizeNearestRGBA(const RGBAImage& src, int n) {
  RGBAImage out;
  out.width = n;
  out.height = n;
  out.pix.assign(size_t(n) * size_t(n) * 4, 0);
  const int w = src.width;
  const int h = src.height;
  if (w <= 0 || h <= 0) return out;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) out.set(x, y, src.at(x * w / n, y * h / n));
  }
  return out;
}

std::vector<uint8_t> encodeICOFromRGBA(const RGBAImage& img) {
  const uint32_t w = uint32_t(img.width);
  const uint32_t h = uint32_t(img.height);
  const uint32_t maskBytes = ((w + 31) / 32) * 4 * h;
  const uint32_t imageSize = w * h * 4 + maskBytes;
  std::vector<uint8_t> out;
  out.reserve(62 + imageSize);
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  out.push_back(w > 255 ? 0 : uint8_t(w));
  out.push_back(h >= 256 ? 0 : uint8_t(h));
  out.push_back(0);
  out.push_back(0);
  put16(out, 1);
  put16(out, 32);
  put32(out, 40 + imageSize);
  put32(out, 22);
  put32(out, 40);
  put32(out, w);
  put32(out, 2 * h);
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);
  put32(out, imageSize);
  for (int i = 0; i < 4; ++i) put32(out, 0);
  for (int y = int(h) - 1; y >= 0; --y) {
    for (int x = 0; x < int(w); ++x) {
      const auto c = img.at(x, y);
      out.push_back(c[2]);
      out.push_back(c[1]);
      out.push_back(c[0]);
      out.push_back(c[3]);
    }
  }
  out.insert(out.end(), maskBytes, 0);
  return out;
}

RGBAImage decodeBrandSource() {
  if (auto img = decodeICOEmbeddedPNG(brandIcon())) return std::move(*img);
  RGBAImage solid;
  solid.width = kTrayIconSize;
  solid.height = kTrayIconSize;
  solid.pix.resize(size_t(kTrayIconSize) * kTrayIconSize * 4);
  for (int y = 0; y < kTrayIconSize; ++y) {
    for (int x = 0; x < kTrayIconSize; ++x) solid.set(x, y, kFallbackBrandColour);
  }
  return solid;
}

const RGBAImage& brandBase() {
  static const RGBAImage base = resizeNearestRGBA(decodeBrandSource(), kTrayIconSize);
  return base;
}

std::span<const uint8_t> brandTrayIcon() {
  static const std::vector<uint8_t> ico = encodeICOFromRGBA(brandBase());
  return ico;
}

std::vector<uint8_t> encodeBrandedTrayICO(Colour dot) {
  RGBAImage img = brandBase();
  for (int y = 18; y <= 31; ++y) {
    for (int x = 18; x <= 31; ++x) {
      const int d = (x - 25) * (x - 25) + (y - 25) * (y - 25);
      if (d <= 16) {
        img.set(x, y, dot);
      } else if (d <= 36) {
        img.set(x, y, kRingColour);
      }
    }
  }
  return encodeICOFromRGBA(img);
}

std::span<const uint8_t> trayIconFor(std::string_view visual) {
  static const std::map<std::string, std::vector<uint8_t>, std::less<>> table = [] {
    std::map<std::string, std::vector<uint8_t>, std::less<>> t;
    for (const auto& row : kDots) {
      auto ico = encodeBrandedTrayICO(row.colour);
      if (!ico.empty()) t.emplace(std::string(row.visual), std::move(ico));
    }
    return t;
  }();
  auto it = table.find(visual);
  if (it == table.end()) return brandTrayIcon();
  return it->second;
}

}  // namespace torvane::tray
