// The program's entry on Windows: the application object, the main window, the loop.
#include "Unit1.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    win32::TApplication application;
    TForm1 form;
    form.Show();
    return application.Run([&](MSG& msg) { return form.PreTranslate(msg); });
}
