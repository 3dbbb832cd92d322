// A messaging view on plain members, keeping the window's change rule.
#pragma once

#include "messaging/messagingview.h"

#include <functional>
#include <string>
#include <vector>

// Plain members in place of the window's elements. Keeps the window's change
// rule: a new text for Edit1 or Edit2 runs its change callback before the
// setter returns; the same text does nothing.
class FakeView final : public MessagingView {
public:
    std::string edit1, edit2, edit3, label8, label9, caption, limitText;
    bool button1Enabled = true;
    bool edit1Enabled = false;
    std::vector<std::string> memo, items;
    int itemIndex = -1;
    // Every text Label9 was given, so a passing value can be seen.
    std::vector<std::string> label9History;

    std::function<void()> onEdit1Change, onEdit2Change;
    std::function<void(char&)> onEdit1KeyPress, onEdit2KeyPress;

    // Types one character as the window does: the key handler sees it first;
    // an error from the handler or a NUL keeps it out; Enter enters nothing.
    void TypeEdit1(char key) { Type(edit1, key, onEdit1KeyPress, onEdit1Change); }
    void TypeEdit2(char key) { Type(edit2, key, onEdit2KeyPress, onEdit2Change); }

    std::string Edit1Text() const override { return edit1; }
    void SetEdit1Text(const std::string& text) override { SetText(edit1, text, onEdit1Change); }
    void SetEdit1Enabled(bool enabled) override { edit1Enabled = enabled; }
    std::string Edit2Text() const override { return edit2; }
    void SetEdit2Text(const std::string& text) override { SetText(edit2, text, onEdit2Change); }
    std::string Edit3Text() const override { return edit3; }
    void SetLabel8Text(const std::string& text) override { label8 = text; }
    std::string Label9Text() const override { return label9; }
    void SetLabel9Text(const std::string& text) override
    {
        label9 = text;
        label9History.push_back(text);
    }
    void SetButton1Enabled(bool enabled) override { button1Enabled = enabled; }
    void AddMemo1Line(const std::string& line) override { memo.push_back(line); }
    void ClearMemo1() override { memo.clear(); }
    std::string Caption() const override { return caption; }
    void SetCaption(const std::string& text) override { caption = text; }
    std::string LimitText() const override { return limitText; }
    std::vector<std::string> ListBox1Items() const override { return items; }
    void SetListBox1Items(const std::vector<std::string>& entries) override
    {
        items = entries;
        itemIndex = -1;
    }
    void AddListBox1Item(const std::string& item) override { items.push_back(item); }
    // Like a list whose current row stays put: removing the selected entry
    // selects the one that moves up into its place.
    void RemoveListBox1Item(int row) override
    {
        items.erase(items.begin() + row);
        if (itemIndex > row || itemIndex >= int(items.size()))
            --itemIndex;
    }
    int ListBox1ItemIndex() const override { return itemIndex; }
    void SetListBox1ItemIndex(int row) override { itemIndex = row; }

private:
    static void SetText(std::string& field, const std::string& text, const std::function<void()>& changed)
    {
        if (text == field)
            return;
        field = text;
        if (changed)
            changed();
    }

    static void Type(
        std::string& field, char key, const std::function<void(char&)>& keyPress, const std::function<void()>& changed)
    {
        if (keyPress)
            keyPress(key); // an error leaves here, before the key is entered
        if (key == '\0' || key == '\r')
            return;
        std::string text = field;
        if (key == '\b') {
            if (!text.empty())
                text.pop_back();
        } else {
            text += key;
        }
        SetText(field, text, changed);
    }
};
