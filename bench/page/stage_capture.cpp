// Counts black captures of a screen rectangle: takes COUNT captures of the
// rectangle with XGetImage, GAP_MS apart, and calls a capture black when at
// least 97 % of its pixels are dark (every channel under 40). Prints
// "black B of COUNT" and, per capture, the share of dark pixels in percent.
//
//   stage_capture X Y WIDTH HEIGHT COUNT GAP_MS
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

static int channel(unsigned long pixel, unsigned long mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    shift++;
  }
  return static_cast<int>((pixel >> shift) & mask);
}

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s X Y WIDTH HEIGHT COUNT GAP_MS\n", argv[0]);
    return 1;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const int width = std::atoi(argv[3]), height = std::atoi(argv[4]);
  const int count = std::atoi(argv[5]), gap_ms = std::atoi(argv[6]);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  int black = 0;
  std::string shares;
  for (int i = 0; i < count; i++) {
    XImage* image = XGetImage(display, root, x, y, width, height, AllPlanes, ZPixmap);
    if (!image) {
      std::fprintf(stderr, "capture failed\n");
      return 1;
    }
    long dark = 0;
    for (int row = 0; row < height; row += 2) {
      for (int col = 0; col < width; col += 2) {
        const unsigned long p = XGetPixel(image, col, row);
        if (channel(p, image->red_mask) < 40 && channel(p, image->green_mask) < 40 &&
            channel(p, image->blue_mask) < 40)
          dark++;
      }
    }
    const long sampled = static_cast<long>((height + 1) / 2) * ((width + 1) / 2);
    XDestroyImage(image);
    const int percent = static_cast<int>(dark * 100 / sampled);
    if (dark * 100 >= sampled * 97) black++;
    shares += (i ? " " : "") + std::to_string(percent);
    const timespec pause{gap_ms / 1000, (gap_ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
  }
  std::printf("black %d of %d\n%s\n", black, count, shares.c_str());
  XCloseDisplay(display);
  return 0;
}
