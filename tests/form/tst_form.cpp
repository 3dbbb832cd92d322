// The window as created: its elements, the start-up steps and the close.
#include "Unit1.h"
#include "boxrecorder.h"

#include <QDir>
#include <QFontInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

class tst_Form : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void elementsPlaced_data();
    void elementsPlaced();
    void elementSettings();
    void tickIsFiveSeconds();
    void tabOrder();
    void normalStart();
    void firstStartWithoutNumberFile();
    void unreadableNumberFileReportedBeforeWindow();
    void hugeReplyDoesNotStretchLabel16();
    void farewellOnClose();

private:
    std::unique_ptr<TForm1> MakeForm();

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<BoxRecorder> m_boxes;
    std::unique_ptr<QTcpServer> m_server;
};

void tst_Form::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_boxes = std::make_unique<BoxRecorder>();
    m_server = std::make_unique<QTcpServer>();
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
}

void tst_Form::cleanup()
{
    m_server.reset();
    m_boxes.reset();
    m_dir.reset();
}

std::unique_ptr<TForm1> tst_Form::MakeForm()
{
    TForm1::Options options;
    options.relay.port = m_server->serverPort();
    options.relay.tickInterval = 60s;
    options.numberFile = m_dir->filePath(QStringLiteral("nomer.txt"));
    return std::make_unique<TForm1>(options);
}

void tst_Form::elementsPlaced_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry"); // width 0: sized by its text
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("family"); // as drawn: the metric twin of the family asked for
    QTest::addColumn<int>("pixels");
    QTest::addColumn<bool>("bold");
    auto row = [](const char* name, QRect g, const char* text, const char* family, int px, bool bold = false) {
        QTest::newRow(name) << QString::fromLatin1(name) << g << QString::fromUtf8(text) << QString::fromLatin1(family)
                            << px << bold;
    };
    row("Label1", {24, 32, 0, 0}, "Tarvingo to Russia", "Liberation Sans", 16, true);
    row("Label2", {24, 64, 0, 0}, "Enter the number here", "Liberation Sans", 13);
    row("Label3", {16, 88, 0, 0}, "+7", "Liberation Sans", 16, true);
    row("Label4", {24, 320, 0, 0}, "Enter your message and press \"Enter\" or click on the \"Send\" button", "Liberation Sans", 15);
    row("Label5", {24, 136, 0, 0}, "Delivery status", "Carlito", 15);
    row("Label6", {328, 48, 0, 0}, "Click on a number", "Liberation Sans", 13);
    row("Label7", {328, 64, 0, 0}, "to insert", "Liberation Sans", 13);
    row("Label9", {40, 112, 3, 14}, "", "Liberation Sans", 11, true);
    row("Label11", {24, 424, 0, 0}, "Enter your mobile number to sign and press OK", "Liberation Sans", 15, true);
    row("Label16", {304, 376, 3, 14}, "", "Liberation Sans", 11, true);
    row("Label17", {224, 376, 0, 0}, "Limit per hour", "Liberation Sans", 11);
    row("Label18", {336, 376, 0, 0}, "free messages", "Liberation Sans", 11);
    row("Label21", {40, 88, 0, 0}, "9", "Liberation Sans", 16, true);
    row("Label10", {176, 512, 0, 0}, "Please, donate via PayPal", "Liberation Sans", 21);
    row("Label12", {192, 480, 0, 0}, "If you like this software", "Liberation Sans", 21);
    row("Button1", {24, 376, 137, 25}, "Send", "Liberation Sans", 11, true);
    row("Memo1", {24, 160, 273, 145}, "", "Liberation Sans", 11);
    row("Edit2", {56, 88, 113, 21}, "", "Liberation Sans", 11);
    row("Edit1", {24, 344, 273, 21}, "", "Liberation Sans", 11);
    row("ListBox1", {328, 88, 137, 225}, "", "Liberation Sans", 11);
    row("Button2", {200, 88, 121, 25}, "Save number", "Liberation Sans", 11, true);
    row("Button3", {200, 120, 121, 25}, "Delete Number", "Liberation Sans", 11, true);
    row("Edit3", {24, 448, 145, 21}, "", "Liberation Sans", 11);
    row("Button4", {184, 448, 73, 25}, "ОК", "Liberation Sans", 11);
    row("Edit4", {208, 544, 185, 32}, TARVINGO_DONATION_ADDRESS, "Liberation Sans", 21);
    row("Image1", {24, 560, 33, 33}, "", "Liberation Sans", 11);
    row("Image2", {24, 560, 33, 33}, "", "Liberation Sans", 11);
}

void tst_Form::elementsPlaced()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(QString, family);
    QFETCH(int, pixels);
    QFETCH(bool, bold);
    auto form = MakeForm();
    auto* w = form->findChild<QWidget*>(name);
    QVERIFY(w);
    QCOMPARE(w->pos(), geometry.topLeft());
    if (geometry.width() > 0)
        QCOMPARE(w->size(), geometry.size());
    QCOMPARE(QFontInfo(w->font()).family(), family);
    QCOMPARE(w->font().pixelSize(), pixels);
    QCOMPARE(w->font().bold(), bold);
    QString shown;
    if (auto* label = qobject_cast<QLabel*>(w))
        shown = label->text();
    else if (auto* button = qobject_cast<QPushButton*>(w))
        shown = button->text();
    else if (auto* edit = qobject_cast<QLineEdit*>(w))
        shown = edit->text();
    else if (auto* memo = qobject_cast<QPlainTextEdit*>(w))
        shown = memo->toPlainText();
    QCOMPARE(shown, text);
    if (auto* label = qobject_cast<TLabel*>(w); label && !text.isEmpty()) // sized by its text
        QCOMPARE(label->size(), label->sizeHint());
}

void tst_Form::elementSettings()
{
    auto form = MakeForm();
    QCOMPARE(form->windowTitle(), QStringLiteral("Tarvingov0.5"));
    QCOMPARE(form->size(), QSize(603, 643));
    QCOMPARE(form->pos(), QPoint(379, 77));
    QVERIFY(!form->Edit1->isEnabled());
    QCOMPARE(form->Edit1->maxLength(), 120);
    QCOMPARE(form->Edit3->maxLength(), 12);
    QVERIFY(form->Edit4->isReadOnly());
    QVERIFY(form->Button1->isEnabled());
    QCOMPARE(form->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(form->Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QVERIFY(!form->Memo1->isReadOnly());
    QVERIFY(!form->ListBox1->isSortingEnabled());
    QCOMPARE(form->Label8->palette().color(QPalette::WindowText), QColor(0, 0, 255));
    QCOMPARE(form->Label16->palette().color(QPalette::WindowText), QColor(0, 128, 0));
    QCOMPARE(form->Label12->palette().color(QPalette::WindowText), QColor(0, 128, 128));
    QVERIFY(form->Timer1->isActive());
    QCOMPARE(form->Timer1->timerType(), Qt::PreciseTimer);
    // The sad face lies above the smiling one.
    const QObjectList kids = form->children();
    QVERIFY(kids.indexOf(form->Image2) > kids.indexOf(form->Image1));
    for (QLabel* image : {form->Image1, form->Image2}) {
        const QImage face = image->pixmap().toImage();
        QCOMPARE(face.size(), QSize(32, 32));
        QCOMPARE(face.pixelColor(0, 0).alpha(), 0);          // transparent corner
        QCOMPARE(face.pixelColor(16, 5).rgb(), qRgb(255, 255, 0)); // yellow face
        QCOMPARE(face.pixelColor(16, 0).rgb(), qRgb(0, 0, 0));     // black outline
    }
    QVERIFY(form->Image1->pixmap().toImage() != form->Image2->pixmap().toImage());
    QVERIFY(!form->windowIcon().isNull());
}

void tst_Form::tickIsFiveSeconds()
{
    TForm1::Options options; // as compiled in, but never near a user's relay
    options.relay.port = m_server->serverPort();
    options.numberFile = m_dir->filePath(QStringLiteral("nomer.txt"));
    TForm1 form(options);
    QCOMPARE(form.Timer1->interval(), 5000);
    QVERIFY(form.Timer1->isActive());
}

void tst_Form::tabOrder()
{
    auto form = MakeForm();
    const QList<QWidget*> expected = {form->Button1, form->Memo1,    form->Edit2,   form->Edit1, form->ListBox1,
                                      form->Button2, form->Button3, form->Edit3,   form->Button4, form->Edit4};
    form->Button4->click(); // a disabled Edit1 would be passed over
    form->show();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    form->Button1->setFocus();
    for (int i = 0; i + 1 < expected.size(); ++i) {
        QCOMPARE(QApplication::focusWidget(), expected[i]);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QCOMPARE(QApplication::focusWidget(), expected.last());
    QVERIFY(form->Memo1->toPlainText().isEmpty()); // Tab moved on, typed nothing
}

void tst_Form::normalStart()
{
    QFile file(m_dir->filePath(QStringLiteral("nomer.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("912345678\r\n111\r\n");
    file.close();
    auto form = MakeForm();
    QCOMPARE(form->ListBox1->Items(), (QList<QByteArray>{"912345678", "111"}));
    QCOMPARE(form->ListBox1->sizeHintForRow(0), 13);
    QCOMPARE(form->Label8->Caption(), QByteArray("0"));
    QVERIFY(form->Memo1->toPlainText().isEmpty());
    QCOMPARE(form->Edit1Text(), QByteArray());
    QVERIFY(!form->Edit1->isEnabled());
    QVERIFY(form->Image1->isHidden() && form->Image2->isHidden() && form->Label19->isHidden());
    QVERIFY(m_server->waitForNewConnection(5000)); // connected at start, not at the first tick
    QVERIFY(m_boxes->boxes.isEmpty());
}

void tst_Form::firstStartWithoutNumberFile()
{
    auto form = MakeForm();
    QVERIFY(m_boxes->boxes.isEmpty());
    QCOMPARE(form->ListBox1->count(), 0);
    QCOMPARE(form->Label8->Caption(), QByteArray("0"));
    QCOMPARE(form->Edit1Text(), QByteArray());
    QVERIFY(m_server->waitForNewConnection(5000));
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("nomer.txt")))); // created by the first save
}

void tst_Form::unreadableNumberFileReportedBeforeWindow()
{
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("nomer.txt")));
    auto form = MakeForm();
    QCOMPARE(m_boxes->boxes.size(), 1); // during creation, before the window shows
    QCOMPARE(m_boxes->boxes[0].text,
             QStringLiteral("Cannot open file \"%1\". Is a directory.").arg(m_dir->filePath(QStringLiteral("nomer.txt"))));
    QCOMPARE(m_boxes->boxes[0].icon, platform::BoxIcon::Stop);
    QCOMPARE(form->Label8->Caption(), QByteArray("0")); // every later step ran
    QCOMPARE(form->Edit1Text(), QByteArray());
    QVERIFY(m_server->waitForNewConnection(5000));
}

void tst_Form::hugeReplyDoesNotStretchLabel16()
{
    auto form = MakeForm();
    const QByteArray reply(1 << 20, '7');
    form->SetLimitText(reply);
    QCOMPARE(form->LimitText(), reply);
    QCOMPARE(form->Label16->Caption(), QByteArray(32, '7') + "\x85");
    QVERIFY(form->Label16->width() < 400);
    form->SetLimitText("19");
    QCOMPARE(form->Label16->Caption(), QByteArray("19"));
}

void tst_Form::farewellOnClose()
{
    auto form = MakeForm();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QVERIFY(form->close());
    QCOMPARE(m_boxes->Texts(), QStringList{QStringLiteral("Возвращайтесь, мы вас очень ждём!")});
    QVERIFY(!form->isVisible());
}

QTEST_MAIN(tst_Form)
#include "tst_form.moc"
