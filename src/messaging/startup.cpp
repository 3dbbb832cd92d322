/*
 * Runs creation as two separately guarded steps, so an error in loading the numbers cannot keep
 * the fields from being cleared or the connection from starting. Closing only shows a message box.
 */
#include "messaging/startup.h"

#include "messaging/messagingview.h"
#include "messaging/numberbook.h"
#include "platform/core/errorreport.h"
#include "platform/core/messagebox.h"

void RunFormCreate(NumberBook& numbers, MessagingView& view, const std::function<void()>& startConnection)
{
    using platform::Report;
    platform::RunHandler([&] { numbers.Load(); }, Report::Now);
    platform::RunHandler(
        [&] {
            view.SetLabel8Text({});
            view.ClearMemo1();
            view.SetEdit1Text({}); // its change handler shows "0" in Label8
            // Comes last, so an error while clearing the fields skips the connection.
            startConnection();
        },
        Report::Now);
}

void RunFormClose() { platform::ShowMessage("Возвращайтесь, мы вас очень ждём!"); }
