// The view the messaging rules read and write: the window's elements by name.
#pragma once

#include <QByteArray>
#include <QList>

// The elements the messaging rules read and write, named as in the window.
// Texts are Windows-1251 bytes. Setting a field's text to something new runs
// its change handler before the setter returns (the window's change rule).
class MessagingView {
public:
    virtual ~MessagingView() = default;

    virtual QByteArray Edit1Text() const = 0;
    virtual void SetEdit1Text(const QByteArray& text) = 0;
    virtual void SetEdit1Enabled(bool enabled) = 0;

    virtual QByteArray Edit2Text() const = 0;
    virtual void SetEdit2Text(const QByteArray& text) = 0;

    virtual QByteArray Edit3Text() const = 0;

    virtual void SetLabel8Text(const QByteArray& text) = 0;
    virtual QByteArray Label9Text() const = 0;
    virtual void SetLabel9Text(const QByteArray& text) = 0;

    virtual void SetButton1Enabled(bool enabled) = 0;

    virtual void AddMemo1Line(const QByteArray& line) = 0;
    virtual void ClearMemo1() = 0;

    // The window title: the last message sent.
    virtual QByteArray Caption() const = 0;
    virtual void SetCaption(const QByteArray& text) = 0;

    // The relay's last limit reply, whole (Label16 shows it).
    virtual QByteArray LimitText() const = 0;

    virtual QList<QByteArray> ListBox1Items() const = 0;
    virtual void SetListBox1Items(const QList<QByteArray>& items) = 0;
    virtual void AddListBox1Item(const QByteArray& item) = 0;
    virtual void RemoveListBox1Item(int row) = 0;
    virtual int ListBox1ItemIndex() const = 0;
    virtual void SetListBox1ItemIndex(int row) = 0;
};
