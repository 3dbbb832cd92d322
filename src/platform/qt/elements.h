// Window elements as the old class library had them, on Qt widgets.
//
// The change rule: setting the text an element already shows does nothing;
// any other new text, typed or set, runs its change handler before the
// setter returns. Typed characters run the key-press handler first; it may
// turn the character into NUL, which swallows it. Texts cross this boundary
// as Windows-1251 bytes.
#pragma once

#include "platform/core/changeevent.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <functional>
#include <string>
#include <vector>

class TEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit TEdit(QWidget* parent = nullptr);

    std::string Text() const;
    // An error raised by the change handler reaches the caller, as it would
    // have from the old setter.
    void SetText(const std::string& text);

    std::function<void()> OnChange;
    std::function<void(char& key)> OnKeyPress;

    // The character a key event types, as the key-press handler sees it
    // (Enter 13, Backspace 8, Ctrl+V 0x16, ...); false for keys without text.
    // `encodable` is false for a character Windows-1251 cannot hold.
    static bool TypedChar(const QKeyEvent* event, char& key, bool& encodable);

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    platform::ChangeEvent m_change;
};

class TLabel : public QLabel {
    Q_OBJECT
public:
    explicit TLabel(QWidget* parent = nullptr);
    std::string Caption() const;
    // Sizes itself to the new text; shows it as plain text, never markup.
    void SetCaption(const std::string& text);
    void SetBackground(QRgb color);
};

// Pressed by a click, and while focused by Space or Enter; never a default.
class TButton : public QPushButton {
    Q_OBJECT
public:
    explicit TButton(QWidget* parent = nullptr);
    std::function<void()> OnClick;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// A list view over the entries' own bytes: a book of 100,000 entries costs
// one copy of them, and only the rows on screen are ever decoded.
class TListBox : public QListView {
    Q_OBJECT
public:
    explicit TListBox(QWidget* parent = nullptr);
    ~TListBox() override;

    std::vector<std::string> Items() const;
    int Count() const;
    void SetItems(const std::vector<std::string>& items);
    void AddItem(const std::string& item);
    void RemoveItem(int row);
    int ItemIndex() const; // -1 when none is selected
    void SetItemIndex(int row);
    // Every entry drawn this many pixels high.
    void SetItemHeight(int pixels);

    // Runs for the user's choices (each mouse click on an entry, arrow keys),
    // never for the program's own changes to the list.
    std::function<void()> OnClick;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    class Entries;
    class Quiet;
    Entries* m_entries;
    int m_programDepth = 0;
};

class TMemo : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TMemo(QWidget* parent = nullptr);
    void AddLine(const std::string& line);
    void Clear();
    std::vector<std::string> Lines() const;
};
