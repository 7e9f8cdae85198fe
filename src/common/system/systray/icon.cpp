// Icon files into the tray's pixmaps.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "common/system/systray/systray.h"

namespace qv::common::system::systray {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Both readers take little-endian fields and check no bounds: the caller must know that the last
// byte read, at + 1 here and at + 3 in U32, lies inside the data.
uint16_t U16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] | (d[at + 1] << 8)); }
uint32_t U32(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint32_t>(d[at]) | (static_cast<uint32_t>(d[at + 1]) << 8) |
         (static_cast<uint32_t>(d[at + 2]) << 16) | (static_cast<uint32_t>(d[at + 3]) << 24);
}

bool IsPng(std::span<const uint8_t> d) {
  return d.size() >= sizeof(kPngSignature) && std::memcmp(d.data(), kPngSignature, sizeof(kPngSignature)) == 0;
}

// On success the caller owns one reference to the pixbuf and must drop it.
Result<GdkPixbuf*> Decode(std::span<const uint8_t> bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  // Close even after a failed write (the loader insists on it).
  GError* close_error = nullptr;
  // After a failed write, error is already set and is the one reported, so the close gets no place
  // for a second.
  bool closed = gdk_pixbuf_loader_close(loader, ok ? &close_error : nullptr);
  if (ok && !closed) {
    error = close_error;
    ok = false;
  }
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns its pixbuf; without this reference it would go with the loader.
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  if (!pixbuf) {
    std::string text = error ? error->message : "the image cannot be decoded";
    if (error) g_error_free(error);
    return Fail(std::move(text));
  }
  return pixbuf;
}

// Makes the A, R, G, B byte order of the tray. A positive size gives a square without regard to
// the aspect ratio; otherwise the image keeps its own size. The source stays the caller's.
Pixmap ToPixmap(GdkPixbuf* source, int size) {
  // Gives a new pixbuf even when the source has alpha, so four bytes per pixel hold below and it
  // needs its own unref.
  GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);
  GdkPixbuf* scaled = with_alpha;
  if (size > 0 && (gdk_pixbuf_get_width(with_alpha) != size || gdk_pixbuf_get_height(with_alpha) != size)) {
    scaled = gdk_pixbuf_scale_simple(with_alpha, size, size, GDK_INTERP_BILINEAR);
  }
  Pixmap p;
  p.width = gdk_pixbuf_get_width(scaled);
  p.height = gdk_pixbuf_get_height(scaled);
  int stride = gdk_pixbuf_get_rowstride(scaled);
  const guchar* pixels = gdk_pixbuf_read_pixels(scaled);
  p.argb.resize(static_cast<size_t>(p.width) * p.height * 4);
  char* out = p.argb.data();
  for (int y = 0; y < p.height; ++y) {
    // Rows may be padded, so they are stepped by stride and not by width * 4.
    const guchar* row = pixels + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < p.width; ++x) {
      const guchar* px = row + x * 4;  // R G B A
      *out++ = static_cast<char>(px[3]);
      *out++ = static_cast<char>(px[0]);
      *out++ = static_cast<char>(px[1]);
      *out++ = static_cast<char>(px[2]);
    }
  }
  if (scaled != with_alpha) g_object_unref(scaled);
  g_object_unref(with_alpha);
  return p;
}

// Picks the entry whose width is nearest to 16, the earlier one on a tie: of widths 12 and 20,
// both 4 away, the first in the file wins.
Result<std::vector<Pixmap>> FromIco(std::span<const uint8_t> d) {
  if (d.size() < 6) return Fail("icon data too small");
  if (U16(d, 2) != 1) return Fail("not an icon file");
  uint16_t count = U16(d, 4);
  if (count == 0) return Fail("no icons in file");
  int best = -1;
  int best_diff = 0;
  // Entry i ends at byte 16 * i + 22, so a cut-off directory is read only as far as whole entries
  // go: two need 38 bytes.
  for (size_t i = 0; i < count && 16 * i + 22 <= d.size(); ++i) {
    int width = d[6 + 16 * i];
    if (width == 0) width = 256;
    int diff = width > 16 ? width - 16 : 16 - width;
    if (best < 0 || diff < best_diff) {
      best = static_cast<int>(i);
      best_diff = diff;
    }
  }
  if (best < 0) return Fail("no suitable icon found");
  size_t entry = 6 + 16 * static_cast<size_t>(best);
  uint64_t size = U32(d, entry + 8);
  uint64_t offset = U32(d, entry + 12);
  // Both are 32-bit values held in 64 bits, so the sum cannot wrap.
  if (offset + size > d.size()) return Fail("icon data out of bounds");
  std::span<const uint8_t> image = d.subspan(offset, size);
  if (size == 0) return Fail("the chosen icon image is empty");
  Result<GdkPixbuf*> decoded = Fail("");
  if (IsPng(image)) {
    decoded = Decode(image);
  } else {
    // A bitmap entry: an icon file of that one entry for the icon loader.
    std::vector<uint8_t> single(22);
    single[2] = 1;
    single[4] = 1;
    // The first 12 bytes of the entry are kept, the image size among them; only the offset after
    // them is written anew.
    std::memcpy(single.data() + 6, d.data() + entry, 12);
    single[18] = 22;  // the image follows the one directory entry
    single.insert(single.end(), image.begin(), image.end());
    decoded = Decode(single);
  }
  if (!decoded) return WrapFail("cannot decode the icon image", decoded.error());
  std::vector<Pixmap> out{ToPixmap(*decoded, 16)};
  g_object_unref(*decoded);
  return out;
}

}  // namespace

Result<std::vector<Pixmap>> PixmapsFromIconFile(std::span<const uint8_t> data) {
  if (data.empty()) return Fail("icon data is empty");
  if (!IsPng(data)) return FromIco(data);
  auto decoded = Decode(data);
  if (!decoded) return WrapFail("cannot decode the PNG image", decoded.error());
  std::vector<Pixmap> out;
  // Smaller images are scaled up as well. A 256x256 PNG gives these five and its own size, a 48x48
  // one just the five.
  for (int size : {16, 22, 24, 32, 48}) out.push_back(ToPixmap(*decoded, size));
  int own = gdk_pixbuf_get_width(*decoded);
  if (own == gdk_pixbuf_get_height(*decoded) && own > 48) out.push_back(ToPixmap(*decoded, own));
  g_object_unref(*decoded);
  return out;
}

}  // namespace qv::common::system::systray
