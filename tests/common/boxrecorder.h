// A stand-in for the message-box seam that records boxes and can hold them open.
#pragma once

#include "platform/core/messagebox.h"

#include <functional>
#include <string>
#include <vector>

// Stands in for the message-box seam: records every box and, when asked,
// holds the next boxes open: while one is open, `whileOpen` runs (what the
// loop would deliver meanwhile); the box is answered when it returns.
class BoxRecorder : public platform::MessageBoxSeam {
public:
    BoxRecorder() { platform::SetMessageBoxSeam(this); }
    ~BoxRecorder() override { platform::SetMessageBoxSeam(nullptr); }
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    void Show(const platform::BoxRequest& box) override
    {
        boxes.push_back(box);
        if (m_hold == 0)
            return;
        --m_hold;
        ++m_open;
        struct Close {
            int& open;
            ~Close() { --open; }
        } close { m_open };
        Hold();
    }

    // The next `count` boxes stay open until answered.
    void HoldNext(int count = 1) { m_hold = count; }
    int OpenCount() const { return m_open; }

    std::vector<std::string> Texts() const
    {
        std::vector<std::string> out;
        for (const auto& b : boxes)
            out.push_back(b.text);
        return out;
    }

    std::vector<platform::BoxRequest> boxes;
    // Runs while a held box is open; returning answers it.
    std::function<void()> whileOpen;

protected:
    virtual void Hold()
    {
        if (whileOpen)
            whileOpen();
    }

private:
    int m_hold = 0;
    int m_open = 0;
};
