// The status icon's image: a 216-byte PNG of exactly the agreed form, and
// black dots of several sizes on a transparent ground.
#include "main/app/tray_icon.h"

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Reads four bytes as a big-endian unsigned number, the byte order PNG uses for lengths, CRCs and
// header fields: bytes 00 00 00 24 give 36. Each byte is widened to uint32_t before shifting, so a
// top byte of 0x80 or more cannot overflow an int.
uint32_t be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// One chunk as the first test splits it out: the four-letter type and the payload, with the length
// and CRC already checked and dropped.
struct Chunk {
  std::string type;
  std::vector<unsigned char> data;
};

// The PNG Paeth predictor picks whichever of left a, above b or upper-left c lies nearest to a + b
// - c, preferring a, then b, on ties. For a=10, b=20, c=15, p is 15 and the distances are 5, 5 and
// 0, so it returns c.
int paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

TEST(TrayIcon, IsA216BytePngOfOneHeaderPhysicalSizeImageDataAndEnd) {
  const std::vector<unsigned char>& png = kestrivale::trayIconPNG();
  ASSERT_EQ(png.size(), 216u);
  const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  ASSERT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));

  std::vector<Chunk> chunks;
  // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so it takes 12 + len
  // bytes. Both ASSERT_LE checks stop the walk before a bad length can read past the end.
  for (size_t at = 8; at < png.size();) {
    ASSERT_LE(at + 12, png.size());
    const uint32_t len = be32(&png[at]);
    ASSERT_LE(at + 12 + len, png.size());
    Chunk c{std::string(png.begin() + at + 4, png.begin() + at + 8),
            std::vector<unsigned char>(png.begin() + at + 8, png.begin() + at + 8 + len)};
    // The CRC covers the type and the data but not the length, hence the start at at + 4 and the
    // span of 4 + len bytes.
    const uLong crc = crc32(0, &png[at + 4], 4 + len);
    EXPECT_EQ(crc, be32(&png[at + 8 + len])) << c.type;
    chunks.push_back(std::move(c));
    at += 12 + len;
  }
  std::vector<std::string> types;
  for (const Chunk& c : chunks) types.push_back(c.type);
  // Comparing the whole list also proves that there are no other chunks and that each of these
  // appears once.
  ASSERT_EQ(types, (std::vector<std::string>{"IHDR", "pHYs", "IDAT", "IEND"}));

  const std::vector<unsigned char>& ihdr = chunks[0].data;
  ASSERT_EQ(ihdr.size(), 13u);
  EXPECT_EQ(be32(&ihdr[0]), 36u);
  EXPECT_EQ(be32(&ihdr[4]), 36u);
  EXPECT_EQ(ihdr[8], 8);   // bits per channel
  EXPECT_EQ(ihdr[9], 6);   // RGBA
  EXPECT_EQ(ihdr[10], 0);  // deflate
  EXPECT_EQ(ihdr[11], 0);  // adaptive filtering
  EXPECT_EQ(ihdr[12], 0);  // no interlacing
  const std::vector<unsigned char>& phys = chunks[1].data;
  ASSERT_EQ(phys.size(), 9u);
  EXPECT_EQ(be32(&phys[0]), 1000u);
  EXPECT_EQ(be32(&phys[4]), 1000u);
  EXPECT_EQ(phys[8], 1);  // per metre
  EXPECT_TRUE(chunks[3].data.empty());
}

TEST(TrayIcon, HoldsBlackRoundDotsOfSeveralSizesOnATransparentGround) {
  const std::vector<unsigned char>& png = kestrivale::trayIconPNG();
  // The image data chunk starts after the signature, the header (25 bytes)
  // and the physical size (21 bytes); the previous test checks that layout.
  const size_t idat = 8 + 25 + 21;
  const uint32_t len = be32(&png[idat]);
  // A row is one filter byte followed by 36 pixels of 4 bytes, 145 bytes in all. The buffer has
  // one byte more than 36 rows need, so a stream one byte too long still inflates and is then
  // caught by the size check.
  constexpr size_t kStride = 1 + 36 * 4;
  std::vector<unsigned char> raw(36 * kStride + 1);
  uLongf rawLen = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &rawLen, &png[idat + 8], len), Z_OK);
  ASSERT_EQ(rawLen, 36 * kStride);

  // Undo the row filters.
  std::vector<std::vector<int>> px(36, std::vector<int>(36 * 4));
  for (int y = 0; y < 36; ++y) {
    const unsigned char filter = raw[y * kStride];
    ASSERT_LE(filter, 4);
    for (int i = 0; i < 36 * 4; ++i) {
      const int x = raw[y * kStride + 1 + i];
      // Filters work on already reconstructed bytes of the same channel: a is 4 bytes to the left,
      // b the byte above, and c the byte above-left, each 0 outside the image. Masking the sum
      // undoes the filter modulo 256.
      const int a = i >= 4 ? px[y][i - 4] : 0, b = y > 0 ? px[y - 1][i] : 0,
                c = (i >= 4 && y > 0) ? px[y - 1][i - 4] : 0;
      const int pred[] = {0, a, b, (a + b) / 2, paeth(a, b, c)};
      px[y][i] = (x + pred[filter]) & 0xff;
    }
  }

  std::vector<std::vector<bool>> opaque(36, std::vector<bool>(36));
  for (int y = 0; y < 36; ++y) {
    for (int x = 0; x < 36; ++x) {
      // Every pixel must be black, with alpha either 0 or 255, so the drawing has no partly
      // transparent edge pixels.
      EXPECT_EQ(px[y][x * 4] | px[y][x * 4 + 1] | px[y][x * 4 + 2], 0) << x << "," << y;
      const int alpha = px[y][x * 4 + 3];
      EXPECT_TRUE(alpha == 0 || alpha == 255) << x << "," << y;
      opaque[y][x] = alpha == 255;
    }
  }

  // The opaque pixels form separate dots: each round (as wide as high, and
  // filling about a quarter circle's share of its box), in several sizes.
  std::vector<std::vector<bool>> seen(36, std::vector<bool>(36));
  std::set<int> diameters;
  int dots = 0;
  // A 4-connected flood fill starts from each opaque pixel not yet reached. Marking a pixel as
  // seen when it is queued keeps it from being counted twice, so area is the dot's pixel count.
  for (int y0 = 0; y0 < 36; ++y0) {
    for (int x0 = 0; x0 < 36; ++x0) {
      if (!opaque[y0][x0] || seen[y0][x0]) continue;
      int area = 0, minX = x0, maxX = x0, minY = y0, maxY = y0;
      std::vector<std::pair<int, int>> todo{{x0, y0}};
      seen[y0][x0] = true;
      while (!todo.empty()) {
        auto [x, y] = todo.back();
        todo.pop_back();
        ++area;
        minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
        for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
          const int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= 36 || ny >= 36 || !opaque[ny][nx] || seen[ny][nx]) continue;
          seen[ny][nx] = true;
          todo.emplace_back(nx, ny);
        }
      }
      const int w = maxX - minX + 1, h = maxY - minY + 1;
      EXPECT_LE(std::abs(w - h), 1) << "dot at " << x0 << "," << y0;
      // A disc fills about pi/4, roughly 0.785, of its bounding box, while a full square fills
      // 1.0. A 4x4 dot without its corners fills 12/16 = 0.75 and passes.
      const double fill = static_cast<double>(area) / (w * h);
      EXPECT_GT(fill, 0.6) << "dot at " << x0 << "," << y0;
      EXPECT_LT(fill, 0.95) << "dot at " << x0 << "," << y0;
      diameters.insert(w);
      ++dots;
    }
  }
  // Sizes are counted as distinct widths, so three dots of one size would fail the second check.
  EXPECT_GE(dots, 3);
  EXPECT_GE(diameters.size(), 3u);
}
