// The real message boxes on Win32: MessageBoxW, owned by the main window.
#pragma once

#include <windows.h>

namespace win32 {

// Makes every box of the run a MessageBoxW with the application title,
// owned by `owner` (the main window, disabled while a box is open) once it
// is set. The box's own loop goes on dispatching timers and sockets.
void UseRealMessageBoxes();
void SetBoxOwner(HWND owner);

} // namespace win32
