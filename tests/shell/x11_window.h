// Looking at top-level windows from outside, as a window manager would: find
// one by title, read its pixels, ask it to close.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>

namespace zarvel::testing {

// An open connection to $DISPLAY; closed on destruction.
class X11Connection {
 public:
  X11Connection();
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;
  Display* display() const { return display_; }

  // The first mapped window titled `title` whose owner is process `pid`
  // (searched through the whole tree), or 0.
  Window find_window(const std::string& title, long pid) const;
  // Whether some pixel of the window has exactly this colour.
  bool shows_colour(Window window, std::uint8_t red, std::uint8_t green, std::uint8_t blue) const;
  // Sends WM_DELETE_WINDOW, as a window manager does when the user closes it.
  void request_close(Window window) const;

 private:
  Display* display_ = nullptr;
};

}  // namespace zarvel::testing
