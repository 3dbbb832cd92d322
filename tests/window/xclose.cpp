/*
 * Sends the close message over its own X connection and flushes it with XSync before
 * disconnecting; true means the event was sent, not that the window has closed.
 */
#include "xclose.h"

#include <X11/Xlib.h>

bool RequestWindowClose(const char* display, unsigned long window)
{
    Display* d = XOpenDisplay(display);
    if (!d)
        return false;
    XEvent e {};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(d, window, False, NoEventMask, &e);
    XSync(d, False);
    XCloseDisplay(d);
    return sent != 0;
}
