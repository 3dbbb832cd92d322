// The box recorder for Qt tests: a held box runs a nested event loop until the test answers it.
#pragma once

#include "boxrecorder.h"
#include "qtcompare.h"

#include <QEventLoop>
#include <QList>
#include <QStringList>

// As a real modal box does, a held box serves the event loop until Answer().
class QtBoxRecorder final : public BoxRecorder {
public:
    ~QtBoxRecorder() override
    {
        for (QEventLoop* loop : m_loops)
            loop->quit();
    }

    // Presses OK on the innermost open box.
    void Answer()
    {
        if (!m_loops.isEmpty())
            m_loops.last()->quit();
    }

    QStringList Texts() const
    {
        QStringList out;
        for (const auto& b : boxes)
            out << QString::fromStdString(b.text);
        return out;
    }

protected:
    void Hold() override
    {
        QEventLoop loop;
        m_loops.append(&loop);
        loop.exec();
        m_loops.removeOne(&loop);
    }

private:
    QList<QEventLoop*> m_loops;
};
