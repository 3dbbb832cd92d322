// A stand-in for the message-box seam that records boxes and can hold them open.
#pragma once

#include "platform/core/messagebox.h"

#include <QEventLoop>
#include <QList>
#include <QTimer>

// Stands in for the message-box seam: records every box and, when asked,
// holds the next boxes open in a nested event loop until the test answers,
// as a real modal box would.
class BoxRecorder final : public platform::MessageBoxSeam {
public:
    BoxRecorder() { platform::SetMessageBoxSeam(this); }
    ~BoxRecorder() override
    {
        platform::SetMessageBoxSeam(nullptr);
        for (QEventLoop* loop : m_open)
            loop->quit();
    }

    void Show(const platform::BoxRequest& box) override
    {
        boxes.append(box);
        if (m_hold == 0)
            return;
        --m_hold;
        QEventLoop loop;
        m_open.append(&loop);
        loop.exec();
        m_open.removeOne(&loop);
    }

    // The next `count` boxes stay open until Answer().
    void HoldNext(int count = 1) { m_hold = count; }
    // Presses OK on the innermost open box.
    void Answer()
    {
        if (!m_open.isEmpty())
            m_open.last()->quit();
    }
    int OpenCount() const { return int(m_open.size()); }

    QStringList Texts() const
    {
        QStringList out;
        for (const auto& b : boxes)
            out << b.text;
        return out;
    }

    QList<platform::BoxRequest> boxes;

private:
    int m_hold = 0;
    QList<QEventLoop*> m_open;
};
