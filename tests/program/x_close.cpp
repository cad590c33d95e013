#include <X11/Xlib.h>

namespace orvek::program_test {
namespace {

bool g_refused = false;

// Xlib's own handler ends the whole test program on an error.
int note_error(Display*, XErrorEvent*) {
  g_refused = true;
  return 0;
}

}  // namespace

// WM_DELETE_WINDOW, as a window manager sends it for the close button; false
// when the window is gone (its program ended early).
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
  g_refused = false;
  const auto previous = XSetErrorHandler(note_error);
  const bool sent = XSendEvent(d, window, False, NoEventMask, &ev) != 0;
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return sent && !g_refused;
}

}  // namespace orvek::program_test
