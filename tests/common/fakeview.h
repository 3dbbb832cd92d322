// A messaging view on plain members, keeping the window's change rule.
#pragma once

#include "messaging/messagingview.h"

#include <QByteArray>
#include <QList>
#include <functional>

// Plain members in place of the window's elements. Keeps the window's change
// rule: a new text for Edit1 or Edit2 runs its change callback before the
// setter returns; the same text does nothing.
class FakeView final : public MessagingView {
public:
    QByteArray edit1, edit2, edit3, label8, label9, caption, limitText;
    bool button1Enabled = true;
    bool edit1Enabled = false;
    QList<QByteArray> memo, items;
    int itemIndex = -1;
    // Every text Label9 was given, so a passing value can be seen.
    QList<QByteArray> label9History;

    std::function<void()> onEdit1Change, onEdit2Change;
    std::function<void(char&)> onEdit1KeyPress, onEdit2KeyPress;

    // Types one character as the window does: the key handler sees it first;
    // an error from the handler or a NUL keeps it out; Enter enters nothing.
    void TypeEdit1(char key) { Type(edit1, key, onEdit1KeyPress, onEdit1Change); }
    void TypeEdit2(char key) { Type(edit2, key, onEdit2KeyPress, onEdit2Change); }

    QByteArray Edit1Text() const override { return edit1; }
    void SetEdit1Text(const QByteArray& text) override { SetText(edit1, text, onEdit1Change); }
    void SetEdit1Enabled(bool enabled) override { edit1Enabled = enabled; }
    QByteArray Edit2Text() const override { return edit2; }
    void SetEdit2Text(const QByteArray& text) override { SetText(edit2, text, onEdit2Change); }
    QByteArray Edit3Text() const override { return edit3; }
    void SetLabel8Text(const QByteArray& text) override { label8 = text; }
    QByteArray Label9Text() const override { return label9; }
    void SetLabel9Text(const QByteArray& text) override
    {
        label9 = text;
        label9History.append(text);
    }
    void SetButton1Enabled(bool enabled) override { button1Enabled = enabled; }
    void AddMemo1Line(const QByteArray& line) override { memo.append(line); }
    void ClearMemo1() override { memo.clear(); }
    QByteArray Caption() const override { return caption; }
    void SetCaption(const QByteArray& text) override { caption = text; }
    QByteArray LimitText() const override { return limitText; }
    QList<QByteArray> ListBox1Items() const override { return items; }
    void SetListBox1Items(const QList<QByteArray>& entries) override
    {
        items = entries;
        itemIndex = -1;
    }
    void AddListBox1Item(const QByteArray& item) override { items.append(item); }
    // Like a list whose current row stays put: removing the selected entry
    // selects the one that moves up into its place.
    void RemoveListBox1Item(int row) override
    {
        items.removeAt(row);
        if (itemIndex > row || itemIndex >= items.size())
            --itemIndex;
    }
    int ListBox1ItemIndex() const override { return itemIndex; }
    void SetListBox1ItemIndex(int row) override { itemIndex = row; }

private:
    static void SetText(QByteArray& field, const QByteArray& text, const std::function<void()>& changed)
    {
        if (text == field)
            return;
        field = text;
        if (changed)
            changed();
    }

    static void Type(
        QByteArray& field, char key, const std::function<void(char&)>& keyPress, const std::function<void()>& changed)
    {
        if (keyPress)
            keyPress(key); // an error leaves here, before the key is entered
        if (key == '\0' || key == '\r')
            return;
        QByteArray text = field;
        if (key == '\b')
            text.chop(1);
        else
            text.append(key);
        SetText(field, text, changed);
    }
};
