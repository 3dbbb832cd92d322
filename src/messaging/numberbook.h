// The saved numbers: ListBox1, its file nomer.txt, and choosing, saving and deleting entries.
#pragma once

#include "messaging/runstate.h"

#include <QString>

class MessagingView;

// The saved numbers: ListBox1 and the file it lives in.
class NumberBook {
public:
    static constexpr char kFileName[] = "nomer.txt";

    NumberBook(RunState& state, MessagingView& view, QString fileName = QString::fromLatin1(kFileName))
        : m_state(state)
        , m_view(view)
        , m_fileName(std::move(fileName))
    {
    }

    // A missing file is a first start: an empty list, no error.
    void Load();
    void Button2Click(); // "Save number"
    void Button3Click(); // "Delete Number": the selected entry
    void ListBox1Click();

private:
    void Save();

    RunState& m_state;
    MessagingView& m_view;
    QString m_fileName;
    bool m_loadFailed = false;
};
