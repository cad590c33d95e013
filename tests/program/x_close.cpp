#include <X11/Xlib.h>

namespace orvek::program_test {

// WM_DELETE_WINDOW, as a window manager sends it for the close button.
bool ask_to_close(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, window, False, NoEventMask, &ev) != 0;
  XFlush(d);
  XCloseDisplay(d);
  return sent;
}

}  // namespace orvek::program_test
