/*
 * Inspects a test's top-level windows from outside through Xlib: it finds one, samples its pixels
 * and asks it to close. find_window walks the window tree depth-first from the root and matches a
 * window that is viewable, has the exact title and whose _NET_WM_PID equals the given process.
 * shows_colour grabs the whole window image and tests every second pixel of every second row.
 * request_close sends the WM_DELETE_WINDOW client message. The constructor's error handler returns
 * 0 instead of letting Xlib exit, so a window that vanishes mid-walk just makes the pending calls
 * fail.
 */
#include "x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <vector>

namespace zarvel::testing {
namespace {

// Reads the single CARDINAL of _NET_WM_PID. It returns -1 when the property is missing, has
// another type or does not hold exactly one item. Xlib hands back 32-bit properties as an array of
// long, hence the unsigned long read.
long window_pid(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data && count == 1) {
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

// Pre-order walk: a window is tested before its children, and children are tried in XQueryTree's
// order, so the first hit in that order wins. A window that fails XQueryTree, for instance because
// it was destroyed, ends its branch with 0.
Window search(Display* display, Window window, const std::string& title, long pid) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
      bool match = title == name && window_pid(display, window) == pid;
      XFree(name);
      if (match) return window;
    }
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
  // The child list is copied so the Xlib buffer can be freed before recursing, rather than stay
  // allocated on every level of the descent.
  std::vector<Window> list(children, children + count);
  if (children) XFree(children);
  for (Window child : list) {
    if (Window found = search(display, child, title, pid)) return found;
  }
  return 0;
}

}  // namespace

X11Connection::X11Connection() : display_(XOpenDisplay(nullptr)) {
  // A window that goes away while we look at it is no reason to exit.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

X11Connection::~X11Connection() {
  if (display_) XCloseDisplay(display_);
}

// Returns 0 when the display could not be opened.
Window X11Connection::find_window(const std::string& title, long pid) const {
  if (!display_) return 0;
  return search(display_, DefaultRootWindow(display_), title, pid);
}

bool X11Connection::shows_colour(Window window, std::uint8_t red, std::uint8_t green,
                                 std::uint8_t blue) const {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display_, window, &attributes)) return false;
  XImage* image =
      XGetImage(display_, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return false;
  bool found = false;
  // Only even rows and columns are sampled, so a colour must cover some pixel at even coordinates
  // to be seen.
  for (int y = 0; y < image->height && !found; y += 2) {
    for (int x = 0; x < image->width && !found; x += 2) {
      unsigned long pixel = XGetPixel(image, x, y);
      // Takes red, green and blue from bits 23–16, 15–8 and 7–0 of the pixel value.
      found =
          ((pixel >> 16) & 0xff) == red && ((pixel >> 8) & 0xff) == green && (pixel & 0xff) == blue;
    }
  }
  XDestroyImage(image);
  return found;
}

void X11Connection::request_close(Window window) const {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // Per the WM_PROTOCOLS convention, l[0] names the protocol and l[1] carries the timestamp.
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With no event mask and no propagation, the event goes to the client that created the window.
  // XFlush sends it now instead of waiting for a later request.
  XSendEvent(display_, window, False, NoEventMask, &event);
  XFlush(display_);
}

}  // namespace zarvel::testing
