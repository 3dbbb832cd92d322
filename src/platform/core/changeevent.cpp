/*
 * Runs a change handler under the error report, or, inside Setting, keeps its first error for the
 * setter to rethrow.
 */
#include "platform/core/changeevent.h"

#include "platform/core/errorreport.h"

namespace platform {

void ChangeEvent::Raise(const std::function<void()>& handler)
{
    if (!handler)
        return;
    if (m_settingDepth == 0) {
        RunHandler(handler);
        return;
    }
    try {
        handler();
    } catch (...) {
        if (!m_error)
            m_error = std::current_exception();
    }
}

} // namespace platform
