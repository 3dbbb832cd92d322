#pragma once

// Asks a top-level window to close as a window manager does when its close
// button is clicked (WM_DELETE_WINDOW). Kept apart: Xlib's macros clash with Qt.
bool RequestWindowClose(const char* display, unsigned long window);
