// An edit element's change event: who sees the handler's error, the setter's caller or the error report.
#pragma once

#include <exception>
#include <functional>
#include <utility>

namespace platform {

// Each backend's edit element raises its change event through one of these.
// A change the program makes through the element's setter runs the handler
// inside the setter, and an error it raises reaches the setter's caller, as
// it did from the old setter; any other change (typed, pasted) runs the
// handler through the standard error report. The error waits here meanwhile
// because it may not cross the toolkit's own code between the two.
class ChangeEvent {
public:
    // The program's own setting: `set` makes the toolkit change the text,
    // which raises the event.
    template <class Set> void Setting(Set&& set)
    {
        ++m_settingDepth;
        std::forward<Set>(set)();
        --m_settingDepth;
        if (m_error)
            std::rethrow_exception(std::exchange(m_error, nullptr));
    }

    // The toolkit tells of a new text.
    void Raise(const std::function<void()>& handler);

private:
    int m_settingDepth = 0;
    std::exception_ptr m_error; // the first one of a setting
};

} // namespace platform
