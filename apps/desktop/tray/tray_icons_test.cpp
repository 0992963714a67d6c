#include "apps/desktop/tray/tray_icons.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace torvane::tray {
namespace {

uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

// The pixel (x, y) of a 32-bit icon file written bottom-up, as red, green, blue, alpha.
Colour icoPixel(std::span<const uint8_t> ico, int x, int y, int w = 32, int h = 32) {
  const size_t at = 62 + (size_t(h - 1 - y) * size_t(w) + size_t(x)) * 4;
  return {ico[at + 2], ico[at + 1], ico[at], ico[at + 3]};
}

TEST(TrayIcons, HeaderBytesOfTheEncoder) {
  RGBAImage img;
  img.width = 3;
  img.height = 2;
  img.pix.assign(3 * 2 * 4, 0);
  img.set(0, 0, {1, 2, 3, 4});      // top left
  img.set(2, 1, {10, 20, 30, 40});  // bottom right
  auto ico = encodeICOFromRGBA(img);
  const uint32_t mask = ((3 + 31) / 32) * 4 * 2;  // 8
  const uint32_t S = 3 * 2 * 4 + mask;
  ASSERT_EQ(ico.size(), 62 + S);
  const uint8_t header[] = {0, 0, 1, 0, 1, 0, 3, 2, 0, 0, 1, 0, 32, 0};
  EXPECT_EQ(std::memcmp(ico.data(), header, sizeof header), 0);
  EXPECT_EQ(le32(ico, 14), 40 + S);
  EXPECT_EQ(le32(ico, 18), 22u);
  EXPECT_EQ(le32(ico, 22), 40u);
  EXPECT_EQ(le32(ico, 26), 3u);
  EXPECT_EQ(le32(ico, 30), 4u) << "colour and mask heights together";
  EXPECT_EQ(ico[34], 1);
  EXPECT_EQ(ico[36], 32);
  EXPECT_EQ(le32(ico, 38), 0u);
  EXPECT_EQ(le32(ico, 42), S);
  for (size_t at = 46; at < 62; ++at) EXPECT_EQ(ico[at], 0) << at;
  // Bottom row first, each pixel blue, green, red, alpha.
  const uint8_t firstRow[] = {0, 0, 0, 0, 0, 0, 0, 0, 30, 20, 10, 40};
  EXPECT_EQ(std::memcmp(ico.data() + 62, firstRow, sizeof firstRow), 0);
  const uint8_t topLeft[] = {3, 2, 1, 4};
  EXPECT_EQ(std::memcmp(ico.data() + 62 + 12, topLeft, sizeof topLeft), 0);
  for (size_t at = 62 + 24; at < ico.size(); ++at) EXPECT_EQ(ico[at], 0) << "mask byte " << at;

  RGBAImage big;
  big.width = 256;
  big.height = 300;
  big.pix.assign(size_t(256) * 300 * 4, 0);
  auto large = encodeICOFromRGBA(big);
  EXPECT_EQ(large[6], 0) << "width above 255";
  EXPECT_EQ(large[7], 0) << "height of 256 or more";
}

TEST(TrayIcons, EveryVisualGetsADottedIcon) {
  const RGBAImage& base = brandBase();
  ASSERT_EQ(base.width, 32);
  for (std::string_view visual : {"connected", "pending", "disconnected", "blocked", "error", "offline"}) {
    auto ico = trayIconFor(visual);
    ASSERT_EQ(ico.size(), 4286u) << visual;
    EXPECT_EQ(le32(ico, 14), 4264u);
    EXPECT_EQ(le32(ico, 42), 4224u);
    EXPECT_EQ(icoPixel(ico, 25, 25), *dotColour(visual)) << visual;
    EXPECT_EQ(icoPixel(ico, 31, 25), kRingColour) << visual;
    EXPECT_EQ(icoPixel(ico, 0, 0), base.at(0, 0)) << visual;
    EXPECT_EQ(icoPixel(ico, 16, 16), base.at(16, 16)) << visual;
  }
  auto unknown = trayIconFor("sparkly");
  EXPECT_TRUE(std::equal(unknown.begin(), unknown.end(), brandTrayIcon().begin(), brandTrayIcon().end()));
}

// Panels read the item's icon file with GDK's image loader: each icon the item may show
// must load there, and show the window's brand mark (the red shield of the pages).
TEST(TrayIcons, EveryIconTheItemShowsLoadsAndCarriesTheWindowsMark) {
  auto load = [](std::span<const uint8_t> bytes) -> GdkPixbuf* {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* err = nullptr;
    const bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &err) &&
                    gdk_pixbuf_loader_close(loader, &err);
    if (err) {
      ADD_FAILURE() << err->message;
      g_error_free(err);
    }
    GdkPixbuf* p = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (p) g_object_ref(p);
    g_object_unref(loader);
    return p;
  };
  GError* err = nullptr;
  GdkPixbuf* mark = gdk_pixbuf_new_from_file_at_size(TORVANE_BRAND_MARK_SVG, 32, 32, &err);
  ASSERT_TRUE(mark) << (err ? err->message : "no image");
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(mark));

  std::vector<std::pair<std::string, std::span<const uint8_t>>> icons{{"the item's first icon", brandTrayIcon()},
                                                                      {"an unknown state", trayIconFor("sparkly")}};
  for (const char* v : {"connected", "pending", "disconnected", "blocked", "error", "offline"}) {
    icons.emplace_back(v, trayIconFor(v));
  }
  for (const auto& [name, bytes] : icons) {
    GdkPixbuf* shown = load(bytes);
    ASSERT_TRUE(shown) << name << " does not load";
    EXPECT_EQ(gdk_pixbuf_get_width(shown), 32) << name;
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(shown)) << name;
    // Away from the dot's corner, the icon covers what the mark covers, in the mark's colour.
    int agree = 0, total = 0, far = 0;
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        if (x >= 18 && y >= 18) continue;
        const guchar* a = gdk_pixbuf_read_pixels(shown) + y * gdk_pixbuf_get_rowstride(shown) + x * 4;
        const guchar* b = gdk_pixbuf_read_pixels(mark) + y * gdk_pixbuf_get_rowstride(mark) + x * 4;
        ++total;
        if ((a[3] > 127) == (b[3] > 127)) ++agree;
        if (a[3] > 200 && b[3] > 200 && (std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2])) > 60) ++far;
      }
    }
    EXPECT_GE(agree * 100, total * 90) << name << ": " << agree << " of " << total << " pixels agree with the mark";
    EXPECT_LE(far * 100, total * 5) << name << ": " << far << " pixels in another colour than the mark's";
    g_object_unref(shown);
  }
  g_object_unref(mark);
}

TEST(TrayIcons, ConcurrentFirstCallersShareOneTable) {
  std::vector<const uint8_t*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = trayIconFor("pending").data(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(TrayIcons, DecodingTheEmbeddedImage) {
  std::vector<uint8_t> shortICO(21, 0);
  std::vector<uint8_t> none(22, 0);
  std::vector<uint8_t> bitmap(40, 0);
  bitmap[4] = 1;
  bitmap[14] = 8;
  bitmap[18] = 22;
  std::vector<uint8_t> past = bitmap;
  past[14] = 30;
  std::vector<uint8_t> empty = bitmap;
  empty[14] = 0;
  struct Case {
    std::vector<uint8_t> bytes;
    std::string want;
  } cases[] = {
      {shortICO, "ico too short"},   {none, "ico has no images"}, {bitmap, "ico image is not png"},
      {past, "ico image bounds"},    {empty, "ico image bounds"},
  };
  for (const auto& c : cases) {
    auto r = decodeICOEmbeddedPNG(c.bytes);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto brand = decodeICOEmbeddedPNG(brandIcon());
  ASSERT_TRUE(brand) << brand.error().message();
  EXPECT_EQ(brand->width, 256);
  EXPECT_EQ(brand->height, 256);
}

TEST(TrayIcons, NearestScalingTakesEveryEighthPixel) {
  RGBAImage src;
  src.width = 256;
  src.height = 256;
  src.pix.resize(size_t(256) * 256 * 4);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) src.set(x, y, {uint8_t(x), uint8_t(y), 0, 255});
  }
  auto out = resizeNearestRGBA(src, 32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      ASSERT_EQ(out.at(x, y), (Colour{uint8_t(8 * x), uint8_t(8 * y), 0, 255})) << x << "," << y;
    }
  }
  RGBAImage blank;
  auto b = resizeNearestRGBA(blank, 4);
  EXPECT_EQ(b.pix, std::vector<uint8_t>(64, 0));
}

}  // namespace
}  // namespace torvane::tray
