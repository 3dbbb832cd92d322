/*
 * Pins down how TEdit, TButton, TListBox and TLabel behave where they differ from the Qt widgets
 * beneath them. Program-facing text is bytes in Windows-1251 while Qt's own accessors give
 * Unicode, so tests compare one side against the other. Input goes in as synthetic key and mouse
 * events or through setters, and handlers record what they are given. The source of a change
 * decides the fate of a handler's exception: a setter passes it to its caller, a user event turns
 * it into a queued report that QtBoxRecorder catches. Handlers can also veto a key by writing a
 * zero byte.
 */
#include "platform/core/errors.h"
#include "platform/qt/elements.h"
#include "qtboxrecorder.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QShortcut>
#include <QSignalSpy>
#include <QTest>

namespace {

// A key press as the window system delivers it, with its text.
void Press(QWidget* w, int key, const QString& text, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    // The text is given separately from the key, so a test can send pairs that QTest::keyClick
    // would not produce, such as key 0 with a Cyrillic letter. sendEvent runs the handlers before
    // it returns.
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods, text);
    QApplication::sendEvent(w, &release);
}

// A list box on the screen, as big as ListBox1, recording the row of every
// choice its click handler sees.
struct ShownListBox {
    TListBox box;
    QList<int> clicks;

    ShownListBox()
    {
        box.resize(137, 225);
        box.show();
        // The index is read inside the handler, so the new row must already be current when
        // OnClick runs. The lambda holds this, so the struct must stay where it was built.
        box.OnClick = [this] { clicks << box.ItemIndex(); };
    }
    void Click(int row)
    {
        QTest::mouseClick(box.viewport(), Qt::LeftButton, {}, box.visualRect(box.model()->index(row, 0)).center());
    }
};

} // namespace

class tst_Elements : public QObject {
    Q_OBJECT

private slots:
    void setTextRunsChangeOnlyForNewText();
    void changeErrorReachesTheSetter();
    void keyHandlerSeesTypedChar_data();
    void keyHandlerSeesTypedChar();
    void nulSwallowsTheKey();
    void keysWithoutTypedCharEditOnly_data();
    void keysWithoutTypedCharEditOnly();
    void failingKeyHandlerSwallowsAndReports();
    void unencodableTypedCharIsNotEntered();
    void insertedTextKeptSingleLine_data();
    void insertedTextKeptSingleLine();
    void pasteOfSeveralLinesKeepsTheFirst();
    void swallowedCtrlVDoesNotPaste();
    void shortcutsBesideTheField_data();
    void shortcutsBesideTheField();
    void buttonPressedByKeys_data();
    void buttonPressedByKeys();
    void listBoxClickOnlyForUserChoices();
    void listBoxClickOnChosenEntryChoosesAgain();
    void listBoxShowsEntriesAsGiven();
    void labelShowsMarkupAsText();
};

void tst_Elements::setTextRunsChangeOnlyForNewText()
{
    TEdit edit;
    QStringList seen;
    edit.OnChange = [&] { seen << QString::fromStdString(edit.Text()); };
    edit.SetText("abc");
    seen << QStringLiteral("returned");
    edit.SetText("abc");
    edit.SetText("");
    // "abc" stands before "returned" because OnChange runs inside SetText. Setting the same text
    // again adds nothing, and clearing adds the empty entry.
    QCOMPARE(seen, (QStringList { "abc", "returned", "" }));
}

void tst_Elements::changeErrorReachesTheSetter()
{
    QtBoxRecorder boxes;
    TEdit edit;
    edit.OnChange = [] { throw EConvertError("bad"); };
    QVERIFY_THROWS_EXCEPTION(EConvertError, edit.SetText("x"));
    // The exception leaves SetText after the text has been stored; there is no rollback.
    QCOMPARE(edit.Text(), QByteArray("x"));
    QCoreApplication::processEvents();
    QVERIFY(boxes.boxes.empty()); // the caller's business, not a report

    // A typed change has no caller: its error is reported, and no later
    // setting raises it.
    QTest::keyClick(&edit, Qt::Key_Y);
    QCOMPARE(edit.Text(), QByteArray("xy"));
    QTRY_COMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes[0].text, QStringLiteral("bad."));
    edit.OnChange = [] {};
    edit.SetText("z");
    QCOMPARE(edit.Text(), QByteArray("z"));
}

void tst_Elements::keyHandlerSeesTypedChar_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("expected");
    QTest::newRow("letter") << int(Qt::Key_A) << QStringLiteral("a") << 0 << int('a');
    QTest::newRow("return") << int(Qt::Key_Return) << QStringLiteral("\r") << 0 << 13;
    QTest::newRow("keypad enter") << int(Qt::Key_Enter) << QStringLiteral("\r") << int(Qt::KeypadModifier) << 13;
    QTest::newRow("backspace") << int(Qt::Key_Backspace) << QStringLiteral("\b") << 0 << 8;
    QTest::newRow("ctrl+v with text") << int(Qt::Key_V) << QStringLiteral("\x16") << int(Qt::ControlModifier) << 0x16;
    // Some key events carry no text for Ctrl+V, so the byte has to come from the key: V is the
    // 22nd letter, hence 0x16.
    QTest::newRow("ctrl+v without text") << int(Qt::Key_V) << QString() << int(Qt::ControlModifier) << 0x16;
    // Above ASCII the handler gets the Windows-1251 byte, 0xFF for this letter and 0xA8 for the
    // next, not part of the UTF-16 value.
    QTest::newRow("cyrillic ya") << 0 << QStringLiteral("я") << 0 << 0xFF;
    QTest::newRow("cyrillic yo") << 0 << QStringLiteral("Ё") << 0 << 0xA8;
    QTest::newRow("escape") << int(Qt::Key_Escape) << QStringLiteral("\x1b") << 0 << 27;
}

void tst_Elements::keyHandlerSeesTypedChar()
{
    QFETCH(int, key);
    QFETCH(QString, text);
    QFETCH(int, modifiers);
    QFETCH(int, expected);
    TEdit edit;
    QList<int> seen;
    // Where char is signed, 0xFF would be recorded as -1; the cast gives 255.
    edit.OnKeyPress = [&](char& c) { seen << static_cast<unsigned char>(c); };
    Press(&edit, key, text, Qt::KeyboardModifiers(modifiers));
    QCOMPARE(seen, QList<int> { expected });
}

void tst_Elements::nulSwallowsTheKey()
{
    TEdit edit;
    int changes = 0;
    edit.OnChange = [&] { ++changes; };
    edit.OnKeyPress = [](char& c) {
        if (c != '1')
            c = '\0';
    };
    // Of the five keys, the handler turns a, +, space and 2 into zero, which keeps them out of the
    // field, and a swallowed key causes no OnChange.
    QTest::keyClicks(&edit, "a1+ 2");
    QCOMPARE(edit.Text(), QByteArray("1"));
    QCOMPARE(changes, 1);
    // Keys without text run no key handler at all.
    bool called = false;
    edit.OnKeyPress = [&](char&) { called = true; };
    QTest::keyClick(&edit, Qt::Key_Left);
    QTest::keyClick(&edit, Qt::Key_Delete);
    QVERIFY(!called);
}

// X11 gives Delete the text DEL; it and other control characters outside the
// old platform's typed set edit the field without reaching the key handler.
void tst_Elements::keysWithoutTypedCharEditOnly_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("after");
    QTest::newRow("delete with DEL text") << int(Qt::Key_Delete) << QStringLiteral("\x7f") << QStringLiteral("12");
    QTest::newRow("delete without text") << int(Qt::Key_Delete) << QString() << QStringLiteral("12");
    QTest::newRow("unit separator") << 0 << QStringLiteral("\x1f") << QStringLiteral("123");
    // Typing U+0098 does nothing, although insertedTextKeptSingleLine keeps the same character
    // when it is inserted.
    QTest::newRow("C1 control") << 0 << QStringLiteral("\u0098") << QStringLiteral("123");
}

void tst_Elements::keysWithoutTypedCharEditOnly()
{
    QFETCH(int, key);
    QFETCH(QString, text);
    QFETCH(QString, after);
    TEdit edit;
    edit.setText(QStringLiteral("123"));
    edit.setCursorPosition(2);
    bool called = false;
    // Besides setting the flag, the handler would veto the key, so a wrong call would also show in
    // the text after Delete.
    edit.OnKeyPress = [&](char& c) {
        called = true;
        c = '\0';
    };
    Press(&edit, key, text);
    QVERIFY(!called);
    QCOMPARE(edit.text(), after);
}

void tst_Elements::failingKeyHandlerSwallowsAndReports()
{
    QtBoxRecorder boxes;
    TEdit edit;
    edit.OnKeyPress = [](char&) { throw EConvertError("'' is not a valid integer value"); };
    QTest::keyClick(&edit, Qt::Key_A);
    QCOMPARE(edit.Text(), QByteArray());
    QVERIFY(boxes.boxes.empty()); // shown once the handler has unwound
    QTRY_COMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes[0].text, QStringLiteral("'' is not a valid integer value."));
    QCOMPARE(boxes.boxes[0].icon, platform::BoxIcon::Stop);
    QCOMPARE(boxes.boxes[0].title, QStringLiteral("tst_elements"));
}

void tst_Elements::unencodableTypedCharIsNotEntered()
{
    TEdit edit;
    bool called = false;
    edit.OnKeyPress = [&](char&) { called = true; };
    Press(&edit, 0, QStringLiteral("日"));
    // Four UTF-8 bytes become two UTF-16 units for one character. With no single byte to offer,
    // the key is dropped before the handler is asked.
    Press(&edit, 0, QString::fromUtf8("\xF0\x9F\x98\x80")); // an emoji: a surrogate pair
    QCOMPARE(edit.text(), QString());
    QVERIFY(!called);
}

void tst_Elements::insertedTextKeptSingleLine_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("cursor");
    QTest::addColumn<QString>("inserted");
    QTest::addColumn<QString>("after");
    QTest::newRow("first line only") << QString() << 0 << QStringLiteral("111\r\n222") << QStringLiteral("111");
    // The cut applies to the inserted piece, not to the whole field: x goes in after "12", y is
    // dropped, and "34" stays.
    QTest::newRow("lone lf in the middle")
        << QStringLiteral("1234") << 2 << QStringLiteral("x\ny") << QStringLiteral("12x34");
    QTest::newRow("leading line break") << QStringLiteral("ab") << 2 << QStringLiteral("\ncd") << QStringLiteral("ab");
    QTest::newRow("nul dropped") << QString() << 0 << QString::fromLatin1("a\0b", 3) << QStringLiteral("ab");
    QTest::newRow("not in the code page") << QString() << 0 << QStringLiteral("a日b") << QStringLiteral("ab");
    QTest::newRow("code page kept") << QString() << 0 << QStringLiteral("Ёж…№\u0098") << QStringLiteral("Ёж…№\u0098");
}

void tst_Elements::insertedTextKeptSingleLine()
{
    QFETCH(QString, before);
    QFETCH(int, cursor);
    QFETCH(QString, inserted);
    QFETCH(QString, after);
    TEdit edit;
    edit.setText(before);
    edit.setCursorPosition(cursor);
    edit.insert(inserted);
    QCOMPARE(edit.text(), after);

    // Text the program sets obeys the same rule.
    TEdit set;
    // Only the absence of breaks and zeros is checked, since the cut falls elsewhere: "12x\ny34"
    // taken as one text would end at "12x", while the insertion gives "12x34".
    set.setText(before.left(cursor) + inserted + before.mid(cursor));
    QVERIFY(!set.text().contains(QLatin1Char('\n')) && !set.text().contains(QLatin1Char('\r')));
    QVERIFY(!set.text().contains(QChar(0)));
}

void tst_Elements::pasteOfSeveralLinesKeepsTheFirst()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("912345678\r\n911111111"));
    // Reading the text back shows whether the clipboard works at all; without one the paste would
    // fail for a reason that has nothing to do with TEdit.
    if (clipboard->text() != QStringLiteral("912345678\r\n911111111"))
        QSKIP("this platform plugin keeps no clipboard");
    TEdit edit;
    QSignalSpy changes(&edit, &QLineEdit::textChanged);
    edit.paste();
    QCOMPARE(edit.text(), QStringLiteral("912345678"));
    // One textChanged signal means the text is cut before it enters the field; pasting all and
    // trimming afterwards would give two.
    QCOMPARE(changes.size(), 1);
}

void tst_Elements::swallowedCtrlVDoesNotPaste()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("777"));
    if (clipboard->text() != QStringLiteral("777"))
        QSKIP("this platform plugin keeps no clipboard");
    TEdit edit;
    edit.OnKeyPress = [](char& c) {
        if (c == 0x16)
            c = '\0';
    };
    QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(edit.text(), QString());
    // Without a handler the same keys must paste, which shows that the empty field above was the
    // handler's doing and not a dead clipboard.
    edit.OnKeyPress = nullptr;
    QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(edit.text(), QStringLiteral("777"));
}

// Enter and Return go on to the window's shortcuts, as Qt's line edit lets
// them; the keys the line edit keeps for itself it still keeps.
void tst_Elements::shortcutsBesideTheField_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("mods");
    QTest::addColumn<bool>("windowGetsIt");
    QTest::newRow("return") << int(Qt::Key_Return) << 0 << true;
    QTest::newRow("ctrl+return") << int(Qt::Key_Return) << int(Qt::ControlModifier) << true;
    QTest::newRow("keypad enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << true;
    QTest::newRow("ctrl+c copies") << int(Qt::Key_C) << int(Qt::ControlModifier) << false;
    QTest::newRow("home moves the cursor") << int(Qt::Key_Home) << 0 << false;
}

void tst_Elements::shortcutsBesideTheField()
{
    QFETCH(int, key);
    QFETCH(int, mods);
    QFETCH(bool, windowGetsIt);
    QWidget window;
    auto* edit = new TEdit(&window);
    edit->setText(QStringLiteral("12"));
    // Declared after the window, so it is destroyed first and leaves its parent's child list; the
    // other way round the window would delete an object on the stack.
    QShortcut shortcut(QKeySequence(key | mods), &window);
    QSignalSpy fired(&shortcut, &QShortcut::activated);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key(key), Qt::KeyboardModifiers(mods));
    QCOMPARE(fired.size(), windowGetsIt ? 1 : 0);
}

// A focused button takes Space, Return and the keypad's Enter, as the old
// platform's did; Enter with Shift, Ctrl or Alt is no press.
void tst_Elements::buttonPressedByKeys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("mods");
    QTest::addColumn<int>("clicks");
    QTest::newRow("space") << int(Qt::Key_Space) << 0 << 1;
    QTest::newRow("return") << int(Qt::Key_Return) << 0 << 1;
    QTest::newRow("keypad enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << 1;
    QTest::newRow("shift+return") << int(Qt::Key_Return) << int(Qt::ShiftModifier) << 0;
    QTest::newRow("ctrl+return") << int(Qt::Key_Return) << int(Qt::ControlModifier) << 0;
    QTest::newRow("alt+keypad enter") << int(Qt::Key_Enter) << int(Qt::AltModifier | Qt::KeypadModifier) << 0;
    QTest::newRow("a letter") << int(Qt::Key_A) << 0 << 0;
}

void tst_Elements::buttonPressedByKeys()
{
    QFETCH(int, key);
    QFETCH(int, mods);
    QFETCH(int, clicks);
    QWidget window;
    auto* button = new TButton(&window);
    int pressed = 0;
    button->OnClick = [&pressed] { ++pressed; };
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    button->setFocus();
    QTest::keyClick(button, Qt::Key(key), Qt::KeyboardModifiers(mods));
    QCOMPARE(pressed, clicks);
    // With both flags off, a dialog does not press this button for an Enter typed in another
    // field; the presses above come from its own key handling.
    QVERIFY(!button->autoDefault() && !button->isDefault());
}

void tst_Elements::listBoxClickOnlyForUserChoices()
{
    ShownListBox list;
    QVERIFY(QTest::qWaitForWindowExposed(&list.box));
    TListBox& box = list.box;

    box.SetItems({ "111", "222", "111" });
    box.AddItem("333");
    box.SetItemIndex(1);
    // Goes by position: of the two "111" entries the first is removed, leaving 222, 111, 333.
    // Selecting, removing, clearing the selection and taking focus are the program's doing, and
    // none counts as a click.
    box.RemoveItem(0);
    box.SetItemIndex(-1);
    box.setFocus();
    QCOMPARE(list.clicks, QList<int> {});
    QCOMPARE(box.Items(), (QList<QByteArray> { "222", "111", "333" }));

    list.Click(2);
    // From row 2 the key moves to row 1, and a move by keyboard counts as a choice like a click.
    QTest::keyClick(&box, Qt::Key_Up);
    QCOMPARE(list.clicks, (QList<int> { 2, 1 }));
    QCOMPARE(box.ItemIndex(), 1);
}

// A click chooses the entry under the mouse even when it is already the
// selected one; one click, one choice.
void tst_Elements::listBoxClickOnChosenEntryChoosesAgain()
{
    ShownListBox list;
    QVERIFY(QTest::qWaitForWindowExposed(&list.box));
    list.box.SetItems({ "111", "222", "333" });
    list.Click(1);
    list.Click(1);
    list.Click(2);
    // The repeated 1 is a click that changes no selection, so OnClick cannot hang on selection
    // changes alone.
    QCOMPARE(list.clicks, (QList<int> { 1, 1, 2 }));
    // Below the last entry nothing is chosen.
    QTest::mouseClick(list.box.viewport(), Qt::LeftButton, {}, QPoint(10, 200));
    QCOMPARE(list.clicks.size(), 3);
}

// Unsorted, repeats and empty entries kept; the bytes drawn as Windows-1251
// and handed back unchanged.
void tst_Elements::listBoxShowsEntriesAsGiven()
{
    ShownListBox list;
    QVERIFY(QTest::qWaitForWindowExposed(&list.box));
    // The third entry is four Windows-1251 bytes, one for each Cyrillic letter expected below;
    // decoding them as UTF-8 or Latin-1 would show something else.
    const std::vector<std::string> entries { "222", "", "\xcf\xe5\xf2\xff", "111", "222" };
    list.box.SetItems(entries);
    QCOMPARE(list.box.Count(), 5);
    QCOMPARE(list.box.Items(), Bytes(entries));
    const QAbstractItemModel* model = list.box.model();
    QStringList shown;
    for (int row = 0; row < model->rowCount(); ++row)
        shown << model->data(model->index(row, 0)).toString();
    QCOMPARE(shown, (QStringList { "222", "", QString::fromUtf8("Петя"), "111", "222" }));
    // The addition makes six entries and removing row 0 takes the first "222", so the equal one
    // further down has to survive.
    list.box.AddItem("");
    list.box.RemoveItem(0);
    QCOMPARE(list.box.Items(), (QList<QByteArray> { "", "\xcf\xe5\xf2\xff", "111", "222", "" }));
    QCOMPARE(list.clicks, QList<int> {});
}

void tst_Elements::labelShowsMarkupAsText()
{
    TLabel label;
    label.SetCaption("<b>5</b>");
    // Qt's default of detecting rich text would show a bold 5 and swallow the tags.
    QCOMPARE(label.textFormat(), Qt::PlainText);
    QCOMPARE(label.Caption(), QByteArray("<b>5</b>"));
}

QTEST_MAIN(tst_Elements)
#include "tst_elements.moc"
