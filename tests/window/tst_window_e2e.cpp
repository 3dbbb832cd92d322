// The program driven from outside as a person would, under an Xvfb of its
// own, against the real relay on loopback.
#include "childprocess.h"
#include "layout.h"
#include "relayprocess.h"
#include "xclose.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLockFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <signal.h>
#include <sys/prctl.h>

namespace {

constexpr int kPort = TARVINGO_E2E_PORT;
// QRect takes width and height here, so its right() and bottom() are inclusive: left 10 with width
// 30 ends at 39.
QRect ToQRect(const layout::Rect& r) { return QRect(r.left, r.top, r.width, r.height); }
// Both the start value of m_geometry and the place the real window must report. Clicks and screen
// reads rest on the two being equal.
const QRect kWindow = ToQRect(layout::Form().place);

QRect Place(const char* element) { return ToQRect(layout::Find(element).place); }

// Where the person clicks, and which parts of the window the test reads, in
// window coordinates from the layout table.
const QPoint kFirstSavedNumber = Place("ListBox1").topLeft() + QPoint(20, 6);
const QPoint kEdit3 = Place("Edit3").center();
const QPoint kButton4 = Place("Button4").center();
const QPoint kEdit1 = Place("Edit1").center();
const QPoint kEdit1Empty = Place("Edit1").topRight() + QPoint(-20, 10); // right of any text
const QPoint kButton1 = Place("Button1").center();
const QPoint kButton2 = Place("Button2").center();
// Labels size themselves to their text: read a strip as wide as their longest.
const QRect kLabel16(Place("Label16").topLeft(), QSize(30, 14));
const QRect kLabel9(Place("Label9").topLeft(), QSize(110, 14));
const QRect kLabel19(Place("Label19").topLeft(), QSize(60, 14));

// Pixels are compared with their top byte masked off, so a colour here must have a zero top byte
// or it would match nothing.
constexpr QRgb kLimitGreen = layout::clGreen;
constexpr QRgb kCountBlue = layout::clBlue;
constexpr QRgb kLime = layout::clLime;
constexpr QRgb kWhite = 0xFFFFFF;

// A file that can't be opened reads as empty, just like an empty one. Callers can therefore poll
// for a file before the program or relay has created it.
QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A display whose lock names a live process; Xvfb itself clears stale ones.
bool DisplayInUse(int n)
{
    const QByteArray lock = ReadFile(QStringLiteral("/tmp/.X%1-lock").arg(n)).trimmed();
    bool ok = false;
    const pid_t pid = lock.toInt(&ok);
    // Signal 0 delivers nothing and only tests whether the process exists. EPERM means it exists
    // but belongs to another user, so that display counts as taken too. A missing or garbled lock
    // leaves ok false, and the display counts as free.
    return ok && pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// The condition is tested before the clock, so it runs at least once, and once more after the last
// wait. A condition that runs xdotool can itself block, so the total may exceed timeoutMs.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (condition())
            return true;
        if (clock.elapsed() > timeoutMs)
            return false;
        // qWait runs the event loop, which lets QProcess notice output and exits; conditions that
        // read m_program.state() depend on it.
        QTest::qWait(50);
    }
}

int CountColour(const QImage& image, const QRect& area, QRgb colour)
{
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += (image.pixel(x, y) & 0xFFFFFF) == colour;
    return n;
}

// The digits as Label16 draws them, in its font and colour on the window's
// face colour, sized to the text.
QImage DrawnLimit(const QString& digits)
{
    // The font and colours come from the same layout table as the click positions, so a change
    // there moves the expected picture too.
    const layout::Font& spec = layout::Find("Label16").font;
    QLabel label;
    label.setTextFormat(Qt::PlainText);
    QFont font(QString::fromLatin1(spec.family));
    font.setPixelSize(spec.pixels);
    font.setBold(spec.bold);
    label.setFont(font);
    QPalette p = label.palette();
    p.setColor(QPalette::Window, QColor(layout::Form().background));
    p.setColor(QPalette::WindowText, QColor(spec.colour));
    label.setPalette(p);
    label.setText(digits);
    // No layout sizes this label, so it must shrink to its text itself. Label16Shows uses the
    // resulting size as the area to compare.
    label.adjustSize();
    // Same format as Screen() returns: QImage's == treats images of different formats as unequal.
    return label.grab().toImage().convertToFormat(QImage::Format_RGB888);
}

// True when Label16 shows exactly these digits, pixel for pixel, with
// nothing drawn after them.
bool Label16Shows(const QImage& window, const QString& digits)
{
    if (window.isNull())
        return false;
    const QImage drawn = DrawnLimit(digits);
    const QRect area(kLabel16.topLeft(), drawn.size());
    // Starts one column past the text. If the digits draw 14 pixels wide from x, area covers x to
    // x+13 and this strip begins at x+14. Without it an expected "2" could match the start of a
    // longer number.
    const QRect after(area.right() + 1, area.top(), kLabel16.width(), area.height());
    return window.copy(area) == drawn && CountColour(window, after, kLimitGreen) == 0;
}

} // namespace

// Processes, lock and directory are members, not locals, because a failed QVERIFY returns from the
// test at once; cleanup() still runs then and takes everything down.
class tst_WindowEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void personSendsTwiceAndSavesTheNumber();
    void cleanup();

private:
    bool StartXvfb(QString* why);
    // Gives the command's standard output, which may be empty, or nullopt if it failed. The first
    // argument is the program to run, so the list must not be empty.
    std::optional<QByteArray> RunX(const QStringList& arguments, bool quiet = false);
    bool Click(QPoint inWindow);
    bool Type(const QString& text);
    QString Title();
    std::optional<QImage> Screen(const QRect& area) const;
    QImage WindowImage() const;
    int SpoolLines() const;
    QString Path(const QString& name) const { return m_dir->filePath(name); }

    // Held from before the relay starts until everything else is down.
    std::unique_ptr<QLockFile> m_portLock;
    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_xvfb;
    std::unique_ptr<RelayProcess> m_relay;
    QProcess m_program;
    QByteArray m_display;
    QProcessEnvironment m_xEnv;
    // The X window id as the decimal text xdotool prints; empty until the window has been found.
    QString m_window;
    QRect m_geometry = kWindow;
};

void tst_WindowEndToEnd::initTestCase()
{
    for (const char* tool : { "Xvfb", "xdotool", "setxkbmap" }) {
        // A skip in initTestCase skips the test function as well, so a machine without these tools
        // reports a skip and not a failure.
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed (./setup.sh installs it)").arg(tool)));
    }
}

// Tries the display numbers in turn and sets m_display only on success. On failure, why holds the
// last error met. Needs m_dir with its fb directory in place.
bool tst_WindowEndToEnd::StartXvfb(QString* why)
{
    for (int n = 90; n <= 120; ++n) {
        if (DisplayInUse(n))
            continue;
        // The modifier runs in the forked child before the new program is loaded, so it has to be
        // set before start().
        m_xvfb.setChildProcessModifier(DieWithParent);
        // -displayfd tells when the server is ready; -noreset keeps the
        // keyboard layout when the last client leaves.
        m_xvfb.start(QStringLiteral("Xvfb"),
            { QStringLiteral(":%1").arg(n), QStringLiteral("-displayfd"), QStringLiteral("1"),
                QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset"),
                QStringLiteral("-fbdir"), Path(QStringLiteral("fb")), QStringLiteral("-screen"), QStringLiteral("0"),
                QStringLiteral("1280x1024x24") });
        // If the executable can't be launched, another display number won't help, so this ends the
        // search.
        if (!m_xvfb.waitForStarted(5000)) {
            *why = QStringLiteral("Xvfb did not start: ") + m_xvfb.errorString();
            return false;
        }
        QByteArray out;
        QElapsedTimer clock;
        clock.start();
        // The number may arrive in pieces, so output is gathered until its newline. The loop also
        // ends when the server exits or 10 seconds pass.
        while (!out.contains('\n') && m_xvfb.state() == QProcess::Running && clock.elapsed() < 10000) {
            m_xvfb.waitForReadyRead(100);
            out += m_xvfb.readAllStandardOutput();
        }
        // The server writes the display number it took and a newline: for n = 90, "90\n" trims to
        // "90".
        if (out.trimmed() == QByteArray::number(n)) {
            m_display = ":" + QByteArray::number(n);
            return true;
        }
        // Noted before Stop(), since afterwards the state no longer tells a hung server from one
        // that exited.
        const bool hung = m_xvfb.state() == QProcess::Running;
        *why = QStringLiteral("Xvfb :%1 %2: %3")
                   .arg(n)
                   .arg(hung ? QStringLiteral("was not ready in 10 s") : QStringLiteral("failed"))
                   .arg(QString::fromLocal8Bit(m_xvfb.readAllStandardError()));
        Stop(m_xvfb);
        // A display taken meanwhile: the next one; a server that hangs: give up.
        if (hung)
            return false;
    }
    // Still empty only when each number was skipped as in use; otherwise the last server's error
    // is more useful.
    if (why->isEmpty())
        *why = QStringLiteral("no free X display in :90..:120");
    return false;
}

std::optional<QByteArray> tst_WindowEndToEnd::RunX(const QStringList& arguments, bool quiet)
{
    QProcess p;
    // m_xEnv carries DISPLAY, so it must be filled in after StartXvfb and before the first call
    // here.
    p.setProcessEnvironment(m_xEnv);
    p.setChildProcessModifier(DieWithParent);
    const QString program = arguments.front();
    p.start(program, arguments.mid(1));
    // Also false when the program could not be started, so that case ends here too.
    if (!p.waitForFinished(10000)) {
        p.kill();
        // Reaps the killed process before p goes out of scope.
        p.waitForFinished(3000);
        qWarning() << arguments << "did not finish";
        return std::nullopt;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        // Polling callers pass quiet because a failed search is normal until the window exists. A
        // timeout is reported regardless.
        if (!quiet)
            qWarning() << arguments << "failed:" << p.exitCode() << p.readAllStandardError();
        return std::nullopt;
    }
    return p.readAllStandardOutput();
}

bool tst_WindowEndToEnd::Click(QPoint inWindow)
{
    // Window to screen coordinates: with the window at (100, 80), the point (20, 10) is clicked at
    // (120, 90).
    const QPoint at = m_geometry.topLeft() + inWindow;
    // With --sync the click waits until the pointer has arrived; otherwise it could land at the
    // old position.
    return RunX({ QStringLiteral("xdotool"), QStringLiteral("mousemove"), QStringLiteral("--sync"),
                    QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1") })
        .has_value();
}

// Keys go to whatever has the focus, so a field must be clicked first. True means only that
// xdotool succeeded; what the program made of the keys has to be polled for.
bool tst_WindowEndToEnd::Type(const QString& text)
{
    return RunX(
        { QStringLiteral("xdotool"), QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text })
        .has_value();
}

QString tst_WindowEndToEnd::Title()
{
    const auto out = RunX({ QStringLiteral("xdotool"), QStringLiteral("getwindowname"), m_window }, true);
    // Removes just the newline xdotool adds, so spaces at the end of a title still count in
    // comparisons.
    return out ? QString::fromUtf8(out->chopped(out->endsWith('\n') ? 1 : 0)) : QString();
}

// Part of the screen as Xvfb holds it: its framebuffer file is an XWD image.
std::optional<QImage> tst_WindowEndToEnd::Screen(const QRect& area) const
{
    const QByteArray d = ReadFile(Path(QStringLiteral("fb/Xvfb_screen0")));
    // An XWD header has 25 four-byte fields, 100 bytes in all, so the field reads below stay
    // inside the data.
    if (d.size() < 100)
        return std::nullopt;
    // XWD header fields are big-endian whatever the host: field 4, the width, is at byte 16.
    const auto field = [&d](int i) { return qFromBigEndian<quint32>(d.constData() + 4 * i); };
    const quint32 headerSize = field(0), width = field(4), height = field(5), byteOrder = field(7),
                  bitsPerPixel = field(11), bytesPerLine = field(12), redMask = field(14), greenMask = field(15),
                  blueMask = field(16), colours = field(19);
    // The byte order the host needs, in XWD's terms: 0 for least significant byte first, 1 for
    // most significant first. Format_RGB32 reads each pixel as a native 32-bit word, so the file
    // must agree.
    const quint32 lsbFirst = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? 0 : 1;
    if (bitsPerPixel != 32 || byteOrder != lsbFirst || redMask != 0xFF0000 || greenMask != 0xFF00 || blueMask != 0xFF)
        return std::nullopt;
    // The pixels follow the header and a colour map of 12 bytes an entry; 256 entries would move
    // them on by 3072 bytes.
    const qint64 offset = qint64(headerSize) + qint64(colours) * 12;
    // Done in 64 bits so the product can't wrap. It rejects a file read short, which the view
    // below would otherwise overrun.
    if (offset + qint64(bytesPerLine) * height > d.size())
        return std::nullopt;
    // This image only borrows the bytes of d, so it must not leave the function.
    const QImage view(reinterpret_cast<const uchar*>(d.constData() + offset), int(width), int(height),
        int(bytesPerLine), QImage::Format_RGB32);
    // The unused top byte may be 0: RGB888 ignores it and owns its pixels.
    return view.copy(area).convertToFormat(QImage::Format_RGB888);
}

QImage tst_WindowEndToEnd::WindowImage() const
{
    // An unreadable framebuffer becomes a null image, which Label16Shows takes as "not yet" so
    // that polling goes on.
    const auto image = Screen(m_geometry);
    return image ? *image : QImage();
}

// Counts line ends, so a record still being written without its LF isn't counted yet, and a
// missing file gives 0.
int tst_WindowEndToEnd::SpoolLines() const { return int(ReadFile(Path(QStringLiteral("spool.txt"))).count('\n')); }

void tst_WindowEndToEnd::personSendsTwiceAndSavesTheNumber()
{
    // One run at a time on this machine: the program's relay port is fixed.
    m_portLock = std::make_unique<QLockFile>(QDir::temp().filePath(QStringLiteral("tarvingo-e2e-%1.lock").arg(kPort)));
    // By default a lock older than 30 seconds can be taken for stale. Zero turns off that age
    // test, so a slow run keeps its lock.
    m_portLock->setStaleLockTime(0);
    QVERIFY2(m_portLock->tryLock(90000), "another end-to-end run kept the relay port for 90 s");

    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // One saved number, with the CRLF ending that the comparison near the end expects byte for
    // byte.
    const QByteArray numbersBefore = "912345678\r\n";
    {
        QFile f(Path(QStringLiteral("nomer.txt")));
        // Opened without the Text flag so CRLF is written as it stands; the enclosing block closes
        // the file before the program starts.
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(numbersBefore) == numbersBefore.size());
    }
    // Must exist before StartXvfb, which hands it to the server as -fbdir.
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("fb")));
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("runtime")));
    // XDG_RUNTIME_DIR is required to be accessible to its owner only.
    QFile::setPermissions(Path(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QString why;
    QVERIFY2(StartXvfb(&why), qPrintable(why));
    m_xEnv = QProcessEnvironment::systemEnvironment();
    m_xEnv.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_display));
    // A private, empty authority: never the user's.
    m_xEnv.insert(QStringLiteral("XAUTHORITY"), Path(QStringLiteral("Xauthority")));
    // Two layouts, because the test types both Cyrillic and Latin text.
    QVERIFY(RunX({ QStringLiteral("setxkbmap"), QStringLiteral("-layout"), QStringLiteral("us,ru") }));

    // Taken before the relay starts, so no spool line can be older; together with endedUtc it
    // brackets their times.
    const QDateTime startedUtc = QDateTime::currentDateTimeUtc();
    // The limit of 20 is what the label must show first; each send then lowers it by one, to 19
    // and 18.
    m_relay = std::make_unique<RelayProcess>(QStringList { QStringLiteral("--listen"), QStringLiteral("127.0.0.1"),
        QStringLiteral("--port"), QString::number(kPort), QStringLiteral("--spool"), Path(QStringLiteral("spool.txt")),
        QStringLiteral("--store"), Path(QStringLiteral("relay.db")), QStringLiteral("--limit"), QStringLiteral("20") });
    QVERIFY2(m_relay->Listening(),
        qPrintable(QStringLiteral("relay did not start on port %1: %2").arg(kPort).arg(m_relay->Log())));

    QProcessEnvironment programEnv = m_xEnv;
    // Set outright, so a platform chosen in the caller's environment can't keep the window off
    // this display.
    programEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    programEnv.insert(QStringLiteral("XDG_RUNTIME_DIR"), Path(QStringLiteral("runtime")));
    m_program.setProcessEnvironment(programEnv);
    // The program finds nomer.txt in its working directory and later writes it there, so this
    // keeps the test to its own copy.
    m_program.setWorkingDirectory(m_dir->path());
    m_program.setChildProcessModifier(DieWithParent);
    m_program.start(QStringLiteral(TARVINGO_E2E_PROGRAM), {});
    QVERIFY2(m_program.waitForStarted(10000), qPrintable(m_program.errorString()));

    QVERIFY2(WaitUntil(
                 [&] {
                     const auto out
                         = RunX({ QStringLiteral("xdotool"), QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                    QStringLiteral("--name"), QStringLiteral("^Tarvingov0\\.5$") },
                             true);
                     if (out && !out->trimmed().isEmpty())
                         m_window = QString::fromLatin1(out->trimmed().split('\n').front());
                     // Stops waiting as soon as the program exits; the isEmpty() test after
                     // WaitUntil turns that case into a failure.
                     return !m_window.isEmpty() || m_program.state() == QProcess::NotRunning;
                 },
                 15000)
            && !m_window.isEmpty(),
        "the window \"Tarvingov0.5\" did not appear");

    // Without a window manager the program's own placement stands.
    const auto shell
        = RunX({ QStringLiteral("xdotool"), QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), m_window });
    QVERIFY(shell);
    QMap<QString, int> geometry;
    for (const QByteArray& line : shell->split('\n')) {
        // Lines read like "WIDTH=640", which gives the key WIDTH and the value 640. Blank lines
        // and lines without a key are passed over.
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            geometry[QString::fromLatin1(line.left(eq))] = line.mid(eq + 1).toInt();
    }
    QCOMPARE(QRect(geometry.value(QStringLiteral("X")), geometry.value(QStringLiteral("Y")),
                 geometry.value(QStringLiteral("WIDTH")), geometry.value(QStringLiteral("HEIGHT"))),
        kWindow);
    // Checked once up front, so a wrong pixel format is reported as such and not as a label that
    // never showed.
    QVERIFY2(Screen(m_geometry), "the Xvfb framebuffer is not a 32-bit XWD image");

    // The relay's greeting shows as the limit.
    QImage window;
    QVERIFY2(WaitUntil(
                 [&] {
                     window = WindowImage();
                     return Label16Shows(window, QStringLiteral("20"));
                 },
                 10000),
        "the limit \"20\" never showed");

    // The saved number goes to Edit2, whose change handler shows its verdict.
    QVERIFY(Click(kFirstSavedNumber));
    // No blue was needed before the click: any blue pixel in the strip now means the verdict has
    // been drawn.
    QVERIFY2(WaitUntil([&] { return CountColour(WindowImage(), kLabel9, kCountBlue) > 0; }, 5000),
        "clicking the saved number changed nothing");

    QVERIFY(Click(kEdit3));
    QVERIFY(Type(QStringLiteral("9001234567")));
    QVERIFY(Click(kButton4));
    // Watches a spot near the field's right edge, clear of text, for the white of an enabled
    // field.
    QVERIFY2(WaitUntil([&] { return (WindowImage().pixel(kEdit1Empty) & 0xFFFFFF) == kWhite; }, 5000),
        "the message field did not become enabled after \"ОК\"");

    const QString first = QStringLiteral("Привет");
    QVERIFY(Click(kEdit1));
    QVERIFY(Type(first));
    QVERIFY(RunX({ QStringLiteral("xdotool"), QStringLiteral("key"), QStringLiteral("Return") }));
    QVERIFY2(WaitUntil([&] { return Title() == first; }, 5000), qPrintable(QStringLiteral("title: ") + Title()));
    QVERIFY2(WaitUntil([&] { return SpoolLines() == 1; }, 5000), "the Enter send was not spooled");
    // The relay's answer replaces the limit shown.
    QVERIFY2(WaitUntil([&] { return Label16Shows(WindowImage(), QStringLiteral("19")); }, 5000),
        "the limit did not become \"19\" after a send");

    const QString second = QStringLiteral("Hi there");
    // Typed without another click: the focus must still be in Edit1 and the first text gone, or
    // the spool check below would find a different message.
    QVERIFY(Type(second));
    QVERIFY(Click(kButton1));
    QVERIFY2(WaitUntil([&] { return Title() == second; }, 5000), qPrintable(QStringLiteral("title: ") + Title()));
    QVERIFY2(WaitUntil([&] { return SpoolLines() == 2; }, 5000), "the Send button's send was not spooled");
    QVERIFY2(WaitUntil([&] { return Label16Shows(WindowImage(), QStringLiteral("18")); }, 5000),
        "the limit did not become \"18\" after the second send");

    QVERIFY(Click(kButton2));
    // Saving appends without looking for duplicates, so the same number now stands twice: 11 bytes
    // have become 22.
    const QByteArray numbersAfter = numbersBefore + "912345678\r\n";
    QVERIFY2(WaitUntil([&] { return ReadFile(Path(QStringLiteral("nomer.txt"))) == numbersAfter; }, 5000),
        ReadFile(Path(QStringLiteral("nomer.txt"))).toPercentEncoding().constData());

    const QDateTime endedUtc = QDateTime::currentDateTimeUtc();
    // Two lines that each end in LF split into three parts, the last one empty.
    const QList<QByteArray> spool = ReadFile(Path(QStringLiteral("spool.txt"))).split('\n');
    // What follows the time in each line. The third column is the saved number with 89 in front,
    // the fourth the digits typed into Edit3.
    const QList<QByteArray> expected = {
        "\t127.0.0.1\t89912345678\tenter\t9001234567\t" + first.toUtf8(),
        "\t127.0.0.1\t89912345678\tbutton\t9001234567\t" + second.toUtf8(),
        "", // every line ends in LF
    };
    QCOMPARE(spool.size(), expected.size());
    static const QRegularExpression isoSecond(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));
    for (qsizetype i = 0; i + 1 < spool.size(); ++i) {
        // A time such as 2024-01-02T03:04:05Z is 20 characters, and the rest of the line starts at
        // index 20.
        const QByteArray time = spool[i].left(20);
        QVERIFY2(isoSecond.match(QString::fromLatin1(time)).hasMatch(), time.constData());
        const QDateTime at = QDateTime::fromString(QString::fromLatin1(time), Qt::ISODate);
        // Spool times are whole seconds: a line written at 05.9 reads 05, which is before a start
        // at 05.3. The extra second allows for that.
        QVERIFY2(at >= startedUtc.addSecs(-1) && at <= endedUtc.addSecs(1), time.constData());
        QCOMPARE(spool[i].mid(20), expected[i]);
    }
    QCOMPARE(spool.back(), expected.back());

    // The pointer leaves so the picture shows no hover; the first tick
    // reports the connection.
    QVERIFY(RunX({ QStringLiteral("xdotool"), QStringLiteral("mousemove"), QStringLiteral("--sync"),
        QStringLiteral("1279"), QStringLiteral("1023") }));
    QVERIFY2(WaitUntil(
                 [&] {
                     // Kept outside the lambda so the picture saved below is the very one that
                     // passed the check.
                     window = WindowImage();
                     return CountColour(window, kLabel19, kLime) > 30;
                 },
                 12000),
        "\"Connected...\" never showed");
    QVERIFY2(window.save(QStringLiteral(TARVINGO_E2E_SCREENSHOT)), TARVINGO_E2E_SCREENSHOT);

    // Closing shows the farewell box first; its OK ends the run.
    QVERIFY(RequestWindowClose(m_display.constData(), m_window.toULong()));
    QString box;
    QVERIFY2(WaitUntil(
                 [&] {
                     const auto out
                         = RunX({ QStringLiteral("xdotool"), QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                    QStringLiteral("--name"), QStringLiteral("^Tarvingo$") },
                             true);
                     // Several matches come one id to a line; the first is used.
                     if (out && !out->trimmed().isEmpty())
                         box = QString::fromLatin1(out->trimmed().split('\n').front());
                     return !box.isEmpty() || m_program.state() == QProcess::NotRunning;
                 },
                 5000)
            && !box.isEmpty(),
        "no farewell box after the close request");
    // The box must hold the program open; an exit before OK would be a failure.
    QCOMPARE(m_program.state(), QProcess::Running);
    // With no window manager nothing hands the box the focus, and the Return key would go
    // elsewhere.
    QVERIFY(RunX({ QStringLiteral("xdotool"), QStringLiteral("windowfocus"), box }));
    QVERIFY(RunX({ QStringLiteral("xdotool"), QStringLiteral("key"), QStringLiteral("Return") }));
    QVERIFY2(m_program.waitForFinished(10000), "the program went on after the farewell box");
    QCOMPARE(m_program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_program.exitCode(), 0);
}

void tst_WindowEndToEnd::cleanup()
{
    // Evidence is gathered first, while the display and the files still exist. m_dir is null if
    // the port lock was never obtained, and then there is nothing to show.
    if (QTest::currentTestFailed() && m_dir) {
        if (!m_window.isEmpty() && m_xvfb.state() == QProcess::Running) {
            const QImage window = WindowImage();
            // A separate name, so a failure doesn't overwrite the picture of a good run.
            const QString shot = QStringLiteral(TARVINGO_E2E_SCREENSHOT)
                                     .replace(QStringLiteral(".png"), QStringLiteral("-failed.png"));
            if (!window.isNull() && window.save(shot))
                qWarning().noquote() << "screen at failure:" << shot;
            // The pattern "." matches any window with a non-empty title, which brings up an
            // unexpected message box by name.
            if (const auto ids
                = RunX({ QStringLiteral("xdotool"), QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                           QStringLiteral("--name"), QStringLiteral(".") },
                    true)) {
                for (const QByteArray& id : ids->trimmed().split('\n')) {
                    const auto name = RunX(
                        { QStringLiteral("xdotool"), QStringLiteral("getwindowname"), QString::fromLatin1(id) }, true);
                    qWarning().noquote() << "visible window" << id
                                         << (name ? QString::fromUtf8(name->trimmed()) : QString());
                }
            }
        }
        qWarning().noquote() << "program stderr:\n" << QString::fromLocal8Bit(m_program.readAllStandardError());
        if (m_relay)
            qWarning().noquote() << "relay stderr:\n" << m_relay->Log();
        qWarning().noquote() << "spool:\n" << QString::fromUtf8(ReadFile(Path(QStringLiteral("spool.txt"))));
        qWarning() << "nomer.txt:" << ReadFile(Path(QStringLiteral("nomer.txt")));
    }
    // The order matters: the program goes before the relay and display it uses, the directory
    // after the processes working in it, and the lock last so that another run can't start while
    // the port may still be taken.
    Stop(m_program);
    m_relay.reset();
    Stop(m_xvfb);
    m_dir.reset();
    m_portLock.reset();
}

QTEST_MAIN(tst_WindowEndToEnd)
#include "tst_window_e2e.moc"
