// TApplication on Win32: the application object of the old class library, its title and its loop.
#pragma once

#include "platform/win32/eventloop.h"

#include <functional>

#include <windows.h>

namespace win32 {

// Takes the application title from the executable's name, serves posted
// tasks and shows the real boxes; Run is the message loop.
class TApplication {
public:
    TApplication();
    int Run(const std::function<bool(MSG&)>& preTranslate) { return TEventLoop::Run(preTranslate); }

private:
    TEventLoop m_loop;
};

} // namespace win32
