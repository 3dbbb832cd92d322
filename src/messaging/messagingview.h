// The view the messaging rules read and write: the window's elements by name.
#pragma once

#include <string>
#include <vector>

// The elements the messaging rules read and write, named as in the window.
// Texts are Windows-1251 bytes. Setting a field's text to something new runs
// its change handler before the setter returns (the window's change rule).
class MessagingView {
public:
    virtual ~MessagingView() = default;

    virtual std::string Edit1Text() const = 0;
    virtual void SetEdit1Text(const std::string& text) = 0;
    virtual void SetEdit1Enabled(bool enabled) = 0;

    virtual std::string Edit2Text() const = 0;
    virtual void SetEdit2Text(const std::string& text) = 0;

    virtual std::string Edit3Text() const = 0;

    virtual void SetLabel8Text(const std::string& text) = 0;
    virtual std::string Label9Text() const = 0;
    virtual void SetLabel9Text(const std::string& text) = 0;

    virtual void SetButton1Enabled(bool enabled) = 0;

    virtual void AddMemo1Line(const std::string& line) = 0;
    virtual void ClearMemo1() = 0;

    // The window title: the last message sent.
    virtual std::string Caption() const = 0;
    virtual void SetCaption(const std::string& text) = 0;

    // The relay's last limit reply, whole (Label16 shows it).
    virtual std::string LimitText() const = 0;

    virtual std::vector<std::string> ListBox1Items() const = 0;
    virtual void SetListBox1Items(const std::vector<std::string>& items) = 0;
    virtual void AddListBox1Item(const std::string& item) = 0;
    virtual void RemoveListBox1Item(int row) = 0;
    virtual int ListBox1ItemIndex() const = 0;
    virtual void SetListBox1ItemIndex(int row) = 0;
};
