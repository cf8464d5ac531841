// Times how long the screen takes to answer one input: sends a click or a key
// press through XTEST, then polls pixels of the screen until each one's colour
// passes its test, and prints, per pixel, the milliseconds since the input.
//
//   window_latency (click X Y | key KEYSYM) TIMEOUT_MS (PX PY red|blue|orange)...
//
// "red" and "blue": that channel leads the other two by 40; "orange": near
// the page's accent colour (255, 122, 26). Exit status 2 on timeout.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int channel(unsigned long pixel, unsigned long mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    shift++;
  }
  return (int)((pixel >> shift) & mask);
}

static int passes(const char* test, int r, int g, int b) {
  if (strcmp(test, "red") == 0) return r > g + 40 && r > b + 40;
  if (strcmp(test, "blue") == 0) return b > r + 40 && b > g + 40;
  if (strcmp(test, "orange") == 0)
    return abs(r - 255) < 14 && abs(g - 122) < 14 && abs(b - 26) < 14;
  return 0;
}

int main(int argc, char** argv) {
  int clicking = argc >= 3 && strcmp(argv[1], "click") == 0;
  int first = clicking ? 4 : 3;  // index of TIMEOUT_MS
  int targets = (argc - first - 1) / 3;
  if ((!clicking && (argc < 2 || strcmp(argv[1], "key") != 0)) || targets < 1 ||
      (argc - first - 1) % 3 != 0 || targets > 8) {
    fprintf(stderr, "usage: %s (click X Y | key KEYSYM) TIMEOUT_MS (PX PY red|blue|orange)...\n",
            argv[0]);
    return 1;
  }
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "no display\n");
    return 1;
  }
  Window root = DefaultRootWindow(display);
  double timeout = atof(argv[first]);
  double found[8];
  for (int i = 0; i < targets; i++) found[i] = -1;

  if (clicking) {
    XTestFakeMotionEvent(display, -1, atoi(argv[2]), atoi(argv[3]), CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
  } else {
    KeyCode code = XKeysymToKeycode(display, XStringToKeysym(argv[2]));
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
  }
  XFlush(display);
  double start = now_ms();

  for (int left = targets; left > 0;) {
    for (int i = 0; i < targets; i++) {
      if (found[i] >= 0) continue;
      const char** t = (const char**)&argv[first + 1 + 3 * i];
      XImage* image = XGetImage(display, root, atoi(t[0]), atoi(t[1]), 1, 1, AllPlanes, ZPixmap);
      if (!image) continue;
      unsigned long pixel = XGetPixel(image, 0, 0);
      int r = channel(pixel, image->red_mask), g = channel(pixel, image->green_mask),
          b = channel(pixel, image->blue_mask);
      XDestroyImage(image);
      if (passes(t[2], r, g, b)) {
        found[i] = now_ms() - start;
        left--;
      }
    }
    if (left > 0 && now_ms() - start > timeout) {
      XCloseDisplay(display);
      return 2;
    }
  }
  for (int i = 0; i < targets; i++) printf("%s%.1f", i ? " " : "", found[i]);
  printf("\n");
  XCloseDisplay(display);
  return 0;
}
