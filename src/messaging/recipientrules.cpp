#include "messaging/recipientrules.h"

#include "messaging/messagingview.h"
#include "platform/core/conversion.h"

void RecipientRules::Edit2KeyPress(char& key)
{
    if ((key < '0' || key > '9') && key != '\b')
        key = '\0';
}

void RecipientRules::Edit2Change()
{
    m_state.DigitCountText = IntToStr(m_view.Edit2Text().size());
    // The count shows for a moment and is read back from the label.
    m_view.SetLabel9Text(m_state.DigitCountText);
    if (StrToInt(m_view.Label9Text()) == 9) {
        m_view.SetButton1Enabled(true);
        m_view.SetLabel9Text("correct number");
    } else {
        m_view.SetLabel9Text("incorrect number");
        m_view.SetButton1Enabled(false);
    }
}
