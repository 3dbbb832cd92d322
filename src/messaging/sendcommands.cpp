/*
 * Takes a message from the field to the relay, by button or by Enter. Both ways check recipient,
 * limit, message and connection, though not in the same order, then share Deliver and finish by
 * logging, clearing the field and counting the send. They read what other handlers left in the run
 * state: the digit count behind RecipientValid and the own number stored by Button4Click.
 */
#include "messaging/sendcommands.h"

#include "messaging/limit.h"
#include "messaging/messagingview.h"
#include "messaging/relaylink.h"
#include "platform/core/conversion.h"
#include "platform/core/messagebox.h"
#include "protocol/request.h"

namespace {

const char kBadRecipient[] = "recipients phone number is not valid , it must contain 9 digits!";
// The button's refusal has no full stop, the key's has one.
const char kLimitEndedButton[] = "Limit messages ended , it is updated every hour";
const char kLimitEndedKey[] = "Limit messages ended , it is updated every hour.";
const char kNoMessageButton[] = "Вы не ввели сообщение в поле";
const char kNoMessageKey[] = "do not enter a message";
const char kNotConnected[] = "Нет соединения с сервером, сообщение не отправлено";
const char kDonate[]
    = "Понравилась программа? Переведите 20 рублей на WebMoney-кошелек для пожертвований - и лимиты станут больше!";

// The reminder comes at these counts only, never later in the run.
bool ReminderDue(std::int32_t sentCount)
{
    // Multiples of three up to 15; from 16 on the answer stays false.
    switch (sentCount) {
    case 3:
    case 6:
    case 9:
    case 12:
    case 15:
        return true;
    default:
        return false;
    }
}

} // namespace

// Tests the count stored by the last change of the recipient field, not the field itself.
bool SendCommands::RecipientValid() const { return StrToInt(m_state.DigitCountText) == 9; }

std::string SendCommands::Deliver(relay_request::Form form)
{
    // Nine digits in the field give an 11-character number. It is set before sending because both
    // callers quote it in their log line.
    m_state.FullNumber = "89" + m_view.Edit2Text();
    // The message goes out as the window title holds it.
    m_view.SetCaption(m_view.Edit1Text());
    const std::string message = m_view.Caption();
    // A failed send throws here, so the caller's log line, clearing and counting are skipped and
    // the typed message stays in the field. The title and FullNumber have already changed by then.
    m_link.SendToRelay(relay_request::Build(m_state.FullNumber, message, m_state.OwnNumber, form));
    return message;
}

void SendCommands::Button4Click()
{
    m_view.SetEdit1Enabled(true);
    m_state.OwnNumber = m_view.Edit3Text();
}

void SendCommands::Edit1Change()
{
    const std::string text = m_view.Edit1Text();
    m_state.MessageLengthText = IntToStr(text.size());
    m_view.SetLabel8Text(m_state.MessageLengthText);
    // Empty text leaves the button as it was, so clearing the field after a send does not disable
    // it.
    if (!text.empty())
        m_view.SetButton1Enabled(true);
}

void SendCommands::Button1Click()
{
    if (!RecipientValid()) {
        platform::ShowMessage(kBadRecipient);
        return;
    }
    // Throws EConvertError when the reply is not a whole number, and nothing is sent.
    if (!limit::Allows(m_view.LimitText())) {
        platform::ShowMessage(kLimitEndedButton);
        return;
    }
    if (m_view.Edit1Text().empty()) {
        m_view.SetButton1Enabled(false);
        platform::ShowMessage(kNoMessageButton);
        return;
    }
    // Refuse rather than report a send that cannot happen as a success.
    if (!m_link.Connected()) {
        platform::ShowMessage(kNotConnected);
        return;
    }
    const std::string message = Deliver(relay_request::Form::Button);
    m_view.AddMemo1Line("SMS to " + m_state.FullNumber + " with text \"" + message + "\" has been sent successfully");
    m_view.SetEdit1Text({});
    // Tested before the count grows: the first send sees 0, so the box for 3 follows the fourth
    // send. Sends by Enter raise the same count without this test, so a fourth send by Enter
    // passes that reminder over.
    if (ReminderDue(m_state.SentCount))
        platform::ShowMessage(kDonate);
    ++m_state.SentCount;
}

void SendCommands::Edit1KeyPress(char& key)
{
    // Checked for every key, before anything else; the key is still typed.
    if (!limit::Allows(m_view.LimitText())) {
        platform::ShowMessage(kLimitEndedKey);
        return;
    }
    // Only Enter sends; other keys have nothing more to do here.
    if (key != '\r')
        return;
    if (!RecipientValid()) {
        platform::ShowMessage(kBadRecipient);
        return;
    }
    if (m_view.Edit1Text().empty()) {
        platform::ShowMessage(kNoMessageKey);
        return;
    }
    if (!m_link.Connected()) {
        platform::ShowMessage(kNotConnected);
        return;
    }
    const std::string message = Deliver(relay_request::Form::Enter);
    m_view.AddMemo1Line(
        "SMS to number " + m_state.FullNumber + " with text \"" + message + "\" has been send succesfully");
    // Runs Edit1Change before returning, which puts the length back to "0".
    m_view.SetEdit1Text({});
    ++m_state.SentCount;
}
