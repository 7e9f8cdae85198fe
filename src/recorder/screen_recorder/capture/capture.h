// Screen capture: the displays and RGBA pictures of them.
#pragma once

#include <cstdint>
#include <stop_token>
#include <vector>

#include "base/error.h"

namespace qv::recorder::screen_recorder::capture {

// A display's rectangle on the virtual screen: [min_x, max_x) × [min_y, max_y).
struct Bounds {
  int min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  int Width() const { return max_x - min_x; }
  int Height() const { return max_y - min_y; }
};

// A picture: width × height pixels, row after row, 4 bytes each (red, green,
// blue, alpha); `rgba` holds exactly width × height × 4 bytes.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // The number of active displays; they are counted from 0 in this order.
  virtual Result<int> NumActiveDisplays() = 0;
  virtual Result<Bounds> GetDisplayBounds(int index) = 0;
  // Captures display `index` into `picture` (its buffer is reused). The
  // picture has the display's current size, which may differ from the size
  // of an earlier capture. May give up with an error once `stop` is
  // triggered. Called by one thread at a time.
  virtual Status Capture(int index, Picture& picture, std::stop_token stop) = 0;
};

}  // namespace qv::recorder::screen_recorder::capture
