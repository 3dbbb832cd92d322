// The window as created: its elements, the start-up steps and the close.
#include "Unit1.h"
#include "layout.h"
#include "qtboxrecorder.h"

#include <QDir>
#include <QFontInfo>
#include <QImage>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>

using namespace std::chrono_literals;

// Each test slot gets a fresh directory, box recorder and server from init(), and most build the
// window with MakeForm(). What the window should look like is read from the layout table, so the
// checks follow the table when it changes. No relay answers here: the server merely accepts
// connections, and limits are set by hand. A test that needs a certain number file has to put it
// in m_dir before the form is made, because the list is filled during construction.
class tst_Form : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void elementsBuiltFromTheTable();
    void settingsFromTheTable();
    void elementBehaviour();
    void menuIconIsTheWindowIcon();
    void tickIsFiveSeconds();
    void tabOrder();
    void enterPressesOnlyTheFocusedButton();
    void normalStart();
    void firstStartWithoutNumberFile();
    void unreadableNumberFileReportedBeforeWindow();
    void hugeReplyDoesNotStretchLabel16();
    void titleFollowsOnceTheHandlerIsDone();
    void farewellOnClose();
    void connectionGoesWithTheWindow();

private:
    std::unique_ptr<TForm1> MakeForm();

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QtBoxRecorder> m_boxes;
    std::unique_ptr<QTcpServer> m_server;
};

void tst_Form::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_boxes = std::make_unique<QtBoxRecorder>();
    m_server = std::make_unique<QTcpServer>();
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
}

void tst_Form::cleanup()
{
    // The forms are locals of the tests and already gone, so nothing uses the server, the recorder
    // or the directory any more.
    m_server.reset();
    m_boxes.reset();
    m_dir.reset();
}

std::unique_ptr<TForm1> tst_Form::MakeForm()
{
    TForm1::Settings settings;
    settings.relay.port = m_server->serverPort();
    // A minute between ticks keeps them out of the tests, so what is seen comes from the start-up
    // or from the test itself.
    settings.relay.tickInterval = 60s;
    settings.numberFile = m_dir->filePath(QStringLiteral("nomer.txt")).toStdString();
    return std::make_unique<TForm1>(settings);
}

// What each family asked for is drawn with here: the metric twins keep the
// widths the layout was made for.
QString DrawnFamily(const char* family)
{
    // A row without a family is drawn in the form's own font, so the form's family is looked up in
    // its place.
    const QString asked = QString::fromLatin1(family ? family : layout::Form().font.family);
    // The expected family is the one actually drawn with, so the test needs both fonts installed.
    // Any family other than Calibri is expected as Liberation Sans.
    return asked == QLatin1String("Calibri") ? QStringLiteral("Carlito") : QStringLiteral("Liberation Sans");
}

void tst_Form::elementsBuiltFromTheTable()
{
    auto form = MakeForm();
    QStringList made;
    for (QObject* child : form->children())
        if (child->isWidgetType())
            made << child->objectName();
    QStringList rows;
    for (const layout::Element& row : layout::Elements())
        rows << QString::fromLatin1(row.name);
    QCOMPARE(made, rows); // each once, in the table's order, so overlaps stack as it says

    for (const layout::Element& row : layout::Elements()) {
        auto* w = form->findChild<QWidget*>(QString::fromLatin1(row.name));
        QVERIFY2(w, row.name);
        QCOMPARE(w->pos(), QPoint(row.place.left, row.place.top));
        const QFontInfo drawn(w->font());
        QCOMPARE(drawn.family(), DrawnFamily(row.font.family));
        // A row that names no family takes its size from the form too, but its bold flag is still
        // its own.
        QCOMPARE(drawn.pixelSize(), row.font.family ? row.font.pixels : layout::Form().font.pixels);
        QCOMPARE(drawn.bold(), row.font.bold);
        // Only labels with a text are sized by it. An empty label, like every other element, must
        // have the size given in the table.
        if (auto* label = qobject_cast<TLabel*>(w); label && *row.text) {
            QCOMPARE(label->size(), label->sizeHint()); // sized by its text
        } else {
            QCOMPARE(w->size(), QSize(row.place.width, row.place.height));
        }
    }
}

void tst_Form::settingsFromTheTable()
{
    auto form = MakeForm();
    QCOMPARE(form->objectName(), QString::fromLatin1(layout::Form().name));
    const layout::Rect place = layout::Form().place;
    QCOMPARE(form->geometry(), QRect(place.left, place.top, place.width, place.height));
    QCOMPARE(form->windowTitle(), QString::fromUtf8(layout::Form().title));
    for (const layout::Element& row : layout::Elements()) {
        auto* w = form->findChild<QWidget*>(QString::fromLatin1(row.name));
        QVERIFY2(w, row.name);
        QCOMPARE(w->isEnabled(), !row.disabled);
        QCOMPARE(w->isHidden(), row.hidden);
        // The mask drops the alpha byte, as the table's colours are plain RGB numbers.
        QCOMPARE(w->palette().color(QPalette::Active, QPalette::WindowText).rgb() & 0xFFFFFF, row.font.colour);
        // A background of 0 means that the row sets none, so there is nothing to compare.
        if (row.background)
            QCOMPARE(w->palette().color(QPalette::Active, QPalette::Window).rgb() & 0xFFFFFF, row.background);
        if (auto* edit = qobject_cast<TEdit*>(w)) {
            // A row with maxLength 0 sets no limit, and the field keeps QLineEdit's default of
            // 32767.
            QCOMPARE(edit->maxLength(), row.maxLength ? row.maxLength : 32767);
            QCOMPARE(edit->isReadOnly(), row.readOnly);
        }
    }
}

void tst_Form::elementBehaviour()
{
    auto form = MakeForm();
    QCOMPARE(form->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(form->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(form->Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QVERIFY(!form->Memo1->isReadOnly());
    form->ListBox1->SetItems({ "222", "111" });
    QCOMPARE(form->ListBox1->Items(), (QList<QByteArray> { "222", "111" })); // never sorted
    QVERIFY(form->Timer1->isActive());
    QCOMPARE(form->Timer1->timerType(), Qt::PreciseTimer);
    // The sad face lies above the smiling one.
    const QObjectList kids = form->children();
    QVERIFY(kids.indexOf(form->Image2) > kids.indexOf(form->Image1));
    // The points are picked by where they lie in the 32 by 32 picture: a corner outside the
    // circle, one inside the face, and one on the top edge.
    for (QLabel* image : { form->Image1, form->Image2 }) {
        const QImage face = image->pixmap().toImage();
        QCOMPARE(face.size(), QSize(32, 32));
        QCOMPARE(face.pixelColor(0, 0).alpha(), 0); // transparent corner
        QCOMPARE(face.pixelColor(16, 5).rgb(), qRgb(255, 255, 0)); // yellow face
        QCOMPARE(face.pixelColor(16, 0).rgb(), qRgb(0, 0, 0)); // black outline
    }
    QVERIFY(form->Image1->pixmap().toImage() != form->Image2->pixmap().toImage());
    QVERIFY(!form->windowIcon().isNull());
}

// The installed icon is drawn from packaging/icons' SVG, the window's in
// code: at 32 pixels every pixel the SVG's rendering leaves clearly clear,
// black or yellow (not an anti-aliased edge) is that in the window icon too.
void tst_Form::menuIconIsTheWindowIcon()
{
    // TARVINGO_ICON_DIR must expand to a string literal, as it is joined to the file name at
    // compile time.
    QImage menu(QStringLiteral(TARVINGO_ICON_DIR "/32x32.png"));
    QVERIFY(!menu.isNull());
    // In the premultiplied format a fully transparent pixel has all channels at zero, whatever
    // colour the file holds for it, so it can match the first entry of colours.
    menu = menu.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(menu.size(), QSize(32, 32));
    auto form = MakeForm();
    const QImage window = form->windowIcon().pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(window.size(), QSize(32, 32));

    const QRgb colours[] = { qRgba(0, 0, 0, 0), qRgb(0, 0, 0), qRgb(255, 255, 0) };
    // Each channel may be off by up to 64. A pixel of (200, 200, 10) is at most 55 from yellow and
    // counts as yellow; (128, 128, 0) is over 64 from both black and yellow and is left out as an
    // edge. The three colours differ by 255 in at least one channel, so a pixel matches at most
    // one and is counted once.
    const auto near = [](QRgb a, QRgb b) {
        return std::abs(qRed(a) - qRed(b)) <= 64 && std::abs(qGreen(a) - qGreen(b)) <= 64
            && std::abs(qBlue(a) - qBlue(b)) <= 64 && std::abs(qAlpha(a) - qAlpha(b)) <= 64;
    };
    int clear = 0;
    QStringList differ;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            for (const QRgb colour : colours) {
                if (!near(menu.pixel(x, y), colour))
                    continue;
                ++clear;
                const QRgb shown = window.pixel(x, y);
                // For a clear pixel only the alpha is compared, as the window's image is not
                // premultiplied and may keep any colour under zero alpha. Black and yellow must
                // match exactly.
                if (qAlpha(colour) == 0 ? qAlpha(shown) != 0 : shown != colour)
                    differ << QStringLiteral("(%1,%2)").arg(x).arg(y);
            }
        }
    }
    QVERIFY2(differ.isEmpty(), qPrintable(differ.join(u' ')));
    // Without this the test would pass on a picture in which hardly any pixel was compared. The
    // bound is 1024 * 8 / 10 = 819, so at least 820 of the 1024 pixels must have counted.
    QVERIFY2(clear > 32 * 32 * 8 / 10, qPrintable(QString::number(clear))); // edges only are in between
}

void tst_Form::tickIsFiveSeconds()
{
    // Not built by MakeForm(), which sets its own tick: here the interval must stay at its default
    // to be checked.
    TForm1::Settings settings; // as compiled in, but never near a user's relay
    settings.relay.port = m_server->serverPort();
    settings.numberFile = m_dir->filePath(QStringLiteral("nomer.txt")).toStdString();
    TForm1 form(settings);
    QCOMPARE(form.Timer1->interval(), 5000);
    QVERIFY(form.Timer1->isActive());
}

void tst_Form::tabOrder()
{
    auto form = MakeForm();
    // The map sorts by tab order, so values() gives the stops in the order Tab should visit them.
    // Rows with a negative order are no stops.
    QMap<int, QWidget*> stops;
    for (const layout::Element& row : layout::Elements())
        if (row.tabOrder >= 0)
            stops.insert(row.tabOrder, form->findChild<QWidget*>(QString::fromLatin1(row.name)));
    const QList<QWidget*> expected = stops.values();
    // Two rows with the same order would overwrite each other in the map, and the count would fall
    // short of 10.
    QCOMPARE(expected.size(), 10);
    form->Button4->click(); // a disabled Edit1 would be passed over
    form->show();
    // Without an active window focusWidget() would not report the form's elements.
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    form->Button1->setFocus();
    // Ten stops need nine Tabs; the last stop is checked after the loop, without tabbing on from
    // it.
    for (int i = 0; i + 1 < expected.size(); ++i) {
        QCOMPARE(QApplication::focusWidget(), expected[i]);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QCOMPARE(QApplication::focusWidget(), expected.last());
    QVERIFY(form->Memo1->toPlainText().isEmpty()); // Tab moved on, typed nothing
}

// Return and the keypad's Enter press the focused button and no other, and
// none while an edit field or the list has the focus: Enter in Edit1 is its
// own send, in Memo1 a new line.
void tst_Form::enterPressesOnlyTheFocusedButton()
{
    auto form = MakeForm();
    form->Button4->click(); // opens Edit1
    form->Edit2->SetText("123456789"); // enables Send
    form->SetLimitText("20");
    form->show();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    QStringList pressed;
    for (TButton* button : { form->Button1, form->Button2, form->Button3, form->Button4 }) {
        QVERIFY(!button->autoDefault() && !button->isDefault());
        // Noted by name, so that a press of a wrong button or a second press shows up in the
        // comparison.
        connect(button, &QPushButton::clicked, this, [&pressed, button] { pressed << button->objectName(); });
    }
    const QList<QWidget*> focused { form->Button1, form->Button2, form->Button3, form->Button4, form->Edit1,
        form->Edit2, form->Edit3, form->ListBox1, form->Memo1 };
    const QList<QPair<Qt::Key, Qt::KeyboardModifiers>> enters { { Qt::Key_Return, Qt::NoModifier },
        { Qt::Key_Enter, Qt::KeypadModifier } };
    for (QWidget* w : focused) {
        for (const auto& [key, mods] : enters) {
            const QByteArray where = w->objectName().toLatin1() + (key == Qt::Key_Enter ? " keypad enter" : " return");
            pressed.clear();
            // Boxes and memo lines pile up over the 18 rounds of nine elements and two keys, so
            // each round compares with the counts taken at its start.
            const std::size_t boxes = m_boxes->boxes.size();
            const int blocks = form->Memo1->blockCount();
            form->Button1->setEnabled(true); // a send with no message disables it
            w->setFocus();
            QVERIFY2(QApplication::focusWidget() == w, where);
            QTest::sendKeyEvent(QTest::Click, w, key, QStringLiteral("\r"), mods); // as the window system types it
            // A focused button must be pressed exactly once; for any other element the list must
            // stay empty.
            const QStringList expected = qobject_cast<TButton*>(w) ? QStringList { w->objectName() } : QStringList {};
            QVERIFY2(pressed == expected, where + ": pressed " + pressed.join(u',').toLatin1());
            // In Edit1 the send ran, and found no message to send.
            QVERIFY2(w != form->Edit1 || m_boxes->boxes.size() == boxes + 1, where);
            // Only Memo1 takes the key as text, which adds one block; elsewhere the count must not
            // change.
            QVERIFY2(form->Memo1->blockCount() == blocks + (w == form->Memo1 ? 1 : 0), where);
        }
    }
}

void tst_Form::normalStart()
{
    QFile file(m_dir->filePath(QStringLiteral("nomer.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Two numbers with CRLF line ends: the list must show them in the file's order and without the
    // CR.
    file.write("912345678\r\n111\r\n");
    file.close();
    auto form = MakeForm();
    QCOMPARE(form->ListBox1->Items(), (QList<QByteArray> { "912345678", "111" }));
    QCOMPARE(form->ListBox1->sizeHintForRow(0), 13);
    QCOMPARE(form->Label8->Caption(), QByteArray("0"));
    QVERIFY(form->Memo1->toPlainText().isEmpty());
    QCOMPARE(form->Edit1Text(), QByteArray());
    QVERIFY(!form->Edit1->isEnabled());
    QVERIFY(form->Image1->isHidden() && form->Image2->isHidden() && form->Label19->isHidden());
    // The first tick is a minute away, so a connection within 5 seconds can only come from the
    // start-up.
    QVERIFY(m_server->waitForNewConnection(5000)); // connected at start, not at the first tick
    QVERIFY(m_boxes->boxes.empty());
}

void tst_Form::firstStartWithoutNumberFile()
{
    auto form = MakeForm();
    // A missing file is an ordinary first start with an empty list, not an error to report.
    QVERIFY(m_boxes->boxes.empty());
    QCOMPARE(form->ListBox1->Count(), 0);
    QCOMPARE(form->Label8->Caption(), QByteArray("0"));
    QCOMPARE(form->Edit1Text(), QByteArray());
    QVERIFY(m_server->waitForNewConnection(5000));
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("nomer.txt")))); // created by the first save
}

void tst_Form::unreadableNumberFileReportedBeforeWindow()
{
    // A directory under the file's name makes opening fail whatever rights the test runs with,
    // which removing read permission would not do for root.
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("nomer.txt")));
    auto form = MakeForm();
    QCOMPARE(m_boxes->boxes.size(), 1); // during creation, before the window shows
    QCOMPARE(m_boxes->boxes[0].text,
        QStringLiteral("Cannot open file \"%1\". Is a directory.").arg(m_dir->filePath(QStringLiteral("nomer.txt"))));
    QCOMPARE(m_boxes->boxes[0].icon, platform::BoxIcon::Stop);
    QCOMPARE(form->Label8->Caption(), QByteArray("0")); // every later step ran
    QCOMPARE(form->Edit1Text(), QByteArray());
    // The failed load must not keep the later start-up steps from running, and connecting is one
    // of them.
    QVERIFY(m_server->waitForNewConnection(5000));
}

void tst_Form::hugeReplyDoesNotStretchLabel16()
{
    auto form = MakeForm();
    // 1 << 20 is 1048576 bytes. LimitText() has to return all of them, while the label shows the
    // first 32 and one byte 0x85 for the rest; a short text such as 19 is shown whole.
    const QByteArray reply(1 << 20, '7');
    form->SetLimitText(reply.toStdString());
    QCOMPARE(form->LimitText(), reply);
    QCOMPARE(form->Label16->Caption(), QByteArray(32, '7') + "\x85");
    QVERIFY(form->Label16->width() < 400);
    form->SetLimitText("19");
    QCOMPARE(form->Label16->Caption(), QByteArray("19"));
}

// What a send reads back is the new title at once; the window shows it once
// the handler that set it is done, so the send never waits for the X server.
void tst_Form::titleFollowsOnceTheHandlerIsDone()
{
    auto form = MakeForm();
    form->SetCaption("first");
    form->SetCaption("second [*]");
    QCOMPARE(form->Caption(), QByteArray("second [*]"));
    // No event has been served since SetCaption(), so the window still has the title from the
    // table although Caption() already returns the new text.
    QCOMPARE(form->windowTitle(), QString::fromUtf8(layout::Form().title));
    // Qt takes a single [*] in a window title as the place of its modified mark and shows a
    // doubled one as plain [*]. The title is therefore set with the doubled form, while Caption()
    // keeps the text as given.
    QTRY_COMPARE(form->windowTitle(), QStringLiteral("second [*][*]"));
    QCOMPARE(form->Caption(), QByteArray("second [*]"));
}

void tst_Form::farewellOnClose()
{
    auto form = MakeForm();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    // The farewell box comes up inside close(), so it is already recorded when the call returns;
    // true means that the close was accepted.
    QVERIFY(form->close());
    QCOMPARE(m_boxes->Texts(), QStringList { QStringLiteral("Возвращайтесь, мы вас очень ждём!") });
    QVERIFY(!form->isVisible());
}

void tst_Form::connectionGoesWithTheWindow()
{
    auto form = MakeForm();
    QVERIFY(m_server->waitForNewConnection(5000));
    QTcpSocket* peer = m_server->nextPendingConnection();
    // The server may accept before the form has noticed, so the test waits until the form counts
    // itself connected and a live connection is what gets destroyed.
    QTRY_VERIFY(form->ClientSocket1->Connected());
    form.reset();
    // The peer belongs to the server, not to the form, so it is still there to show that the
    // connection ended.
    QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);
}

QTEST_MAIN(tst_Form)
#include "tst_form.moc"
