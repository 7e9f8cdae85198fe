// Screen capture of the X display named by DISPLAY.
//
// The displays are the RandR monitors that the system layer lists, in its
// order. Pictures come through MIT-SHM (XShmGetImage) when the server offers
// it to this client, else through XGetImage, and are converted to RGBA from
// whatever channel layout the visual has.
#pragma once

#include <memory>

#include "recorder/screen_recorder/capture/capture.h"

namespace qv::recorder::screen_recorder::x11 {

// "screen capture needs an X11 display": there is no X display to reach
// (a Wayland session without X, or no DISPLAY at all).
const Error& ErrNoX11Display();

struct X11CaptureOptions {
  // False: always XGetImage.
  bool use_shm = true;
};

std::shared_ptr<capture::ScreenCapture> NewX11ScreenCapture(X11CaptureOptions options = {});

}  // namespace qv::recorder::screen_recorder::x11
