// Test tool: saves the X screen (or a part of it) as a PNG and reports how
// many distinct colours it holds.
//
//   app_host_gtk_screenshot OUT.png [X Y WIDTH HEIGHT]
#include <gdk/gdk.h>

#include <cstdio>
#include <cstdlib>
#include <set>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 6) return 2;
  gdk_set_allowed_backends("x11");
  if (!gdk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  int x = 0, y = 0, w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  if (argc == 6) {
    x = std::atoi(argv[2]);
    y = std::atoi(argv[3]);
    w = std::atoi(argv[4]);
    h = std::atoi(argv[5]);
  }
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, x, y, w, h);
  if (!shot) return 1;
  std::set<unsigned> colours;
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  for (int row = 0; row < h; row += 2) {
    for (int col = 0; col < w; col += 2) {
      const guchar* p = pixels + row * stride + col * channels;
      colours.insert((unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2]);
    }
  }
  GError* error = nullptr;
  if (!gdk_pixbuf_save(shot, argv[1], "png", &error, nullptr)) return 1;
  std::printf("%dx%d colours=%zu\n", w, h, colours.size());
  return 0;
}
