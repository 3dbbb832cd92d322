// The saved numbers: ListBox1, its file nomer.txt, and choosing, saving and deleting entries.
#pragma once

#include "messaging/runstate.h"

#include <string>

class MessagingView;
namespace platform {
class FileSystem;
}

// The saved numbers: ListBox1 and the file it lives in.
class NumberBook {
public:
    static constexpr char kFileName[] = "nomer.txt";

    NumberBook(RunState& state, MessagingView& view, platform::FileSystem& files, std::string fileName = kFileName)
        : m_state(state)
        , m_view(view)
        , m_files(files)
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
    platform::FileSystem& m_files;
    std::string m_fileName;
    bool m_loadFailed = false;
};
