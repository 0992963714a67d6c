#include "apps/desktop/xsession_testing.hpp"

// After our own headers: Xlib's macros (Status, None, Bool, ...) clash with their names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <string>

namespace torvane::desktop::testing {

// Result<void> is the kit's Status; Xlib has taken that name as a macro by now.
Result<void> XSession::requestClose(const std::string& windowId) const {
  GdkDisplay* d = gdk_display_open(display_.c_str());
  if (!d) return fail(Error("cannot open " + display_));
  Display* x = GDK_DISPLAY_XDISPLAY(d);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = std::stoul(windowId);
  ev.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", 0);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", 0));
  ev.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(x, ev.xclient.window, 0, NoEventMask, &ev) != 0;
  XFlush(x);
  gdk_display_close(d);
  if (!sent) return fail(Error("XSendEvent failed"));
  return ok();
}

}  // namespace torvane::desktop::testing
