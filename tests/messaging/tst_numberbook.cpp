#include "boxrecorder.h"
#include "fakeview.h"
#include "files.h"
#include "recordinglink.h"
#include "rulesrig.h"

#include "messaging/numberbook.h"
#include "messaging/recipientrules.h"
#include "messaging/runstate.h"
#include "messaging/sendcommands.h"
#include "messaging/startup.h"
#include "platform/core/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <clocale>
#include <linux/capability.h>
#include <memory>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using ByteList = QList<QByteArray>;

const QString kName = QStringLiteral("nomer.txt");

// Root reads files whatever their bits say; without these two capabilities
// in its effective set it is held to them like any user. Restored on exit.
class HeldToPermissionBits {
public:
    HeldToPermissionBits()
    {
        if (::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct lowered[2] = { m_saved[0], m_saved[1] };
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_lowered = ::syscall(SYS_capset, &m_header, lowered) == 0;
    }
    ~HeldToPermissionBits()
    {
        if (m_lowered)
            ::syscall(SYS_capset, &m_header, m_saved);
    }
    HeldToPermissionBits(const HeldToPermissionBits&) = delete;
    HeldToPermissionBits& operator=(const HeldToPermissionBits&) = delete;

private:
    __user_cap_header_struct m_header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct m_saved[2] {};
    bool m_lowered = false;
};

// The book as the window holds it: the file name as given, resolved against
// the current directory; choosing an entry runs the recipient verdict.
struct Rig : RulesRig {
    NumberBook book { state, view };
    int edit2Changes = 0;

    Rig()
    {
        view.onEdit2Change = [this] {
            ++edit2Changes;
            rules.Edit2Change();
        };
    }
};

enum LoadFault { DirectoryInItsPlace, NoReadPermission };

} // namespace

Q_DECLARE_METATYPE(LoadFault)

class tst_NumberBook : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void missingFileIsAFirstStart();
    void loadThenSave();
    void saveNumber();
    void deleteNumber_data();
    void deleteNumber();
    void chooseEntry();
    void chooseEntryEqualToField();
    void unloadedFileIsLeftAsItIs_data();
    void unloadedFileIsLeftAsItIs();
    void formCreate_data();
    void formCreate();

private:
    QString path() const { return QFileInfo(m_dir->path()).canonicalFilePath() + QLatin1Char('/') + kName; }

    QString m_home;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_NumberBook::init()
{
    m_home = QDir::currentPath();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir::setCurrent(m_dir->path()));
}

void tst_NumberBook::cleanup()
{
    QDir::setCurrent(m_home);
    if (QFileInfo::exists(path()))
        ::chmod(QFile::encodeName(path()).constData(), 0700);
    m_dir.reset();
}

void tst_NumberBook::missingFileIsAFirstStart()
{
    Rig r;
    r.view.items = { "left over" };

    r.book.Load();

    QVERIFY(r.view.items.isEmpty());
    QCOMPARE(Listing(m_dir->path()), QStringList());

    r.view.edit2 = "912345678";
    r.book.Button2Click();
    QCOMPARE(ReadBytes(path()), QByteArray("912345678\r\n"));
}

void tst_NumberBook::loadThenSave()
{
    QVERIFY(WriteBytes(path(), "111\n\xE0\x98\r\n\r\n333"));
    Rig r;

    r.book.Load();
    QCOMPARE(r.view.items, (ByteList { "111", "\xE0\x98", "", "333" }));

    r.view.edit2 = "444";
    r.book.Button2Click();
    QCOMPARE(ReadBytes(path()), QByteArray("111\r\n\xE0\x98\r\n\r\n333\r\n444\r\n"));
}

void tst_NumberBook::saveNumber()
{
    Rig r;
    r.book.Load();

    // Whatever the field holds is saved, an empty field included.
    r.book.Button2Click();
    QCOMPARE(r.view.items, ByteList { "" });
    QCOMPARE(ReadBytes(path()), QByteArray("\r\n"));

    r.view.edit2 = "12a";
    r.book.Button2Click();
    QCOMPARE(r.view.items, (ByteList { "", "12a" }));
    QCOMPARE(ReadBytes(path()), QByteArray("\r\n12a\r\n"));
    QCOMPARE(Listing(m_dir->path()), QStringList { kName });
}

void tst_NumberBook::deleteNumber_data()
{
    QTest::addColumn<ByteList>("entries");
    QTest::addColumn<int>("selected");
    QTest::addColumn<ByteList>("after");
    QTest::addColumn<QByteArray>("file");

    QTest::newRow("the selected one among repeats")
        << ByteList { "111", "222", "111" } << 2 << ByteList { "111", "222" } << QByteArray("111\r\n222\r\n");
    QTest::newRow("the selected one, not the second")
        << ByteList { "111", "222", "333" } << 2 << ByteList { "111", "222" } << QByteArray("111\r\n222\r\n");
    QTest::newRow("the first") << ByteList { "111", "222", "333" } << 0 << ByteList { "222", "333" }
                               << QByteArray("222\r\n333\r\n");
    QTest::newRow("the only one") << ByteList { "111" } << 0 << ByteList {} << QByteArray();
    QTest::newRow("none selected still saves")
        << ByteList { "111", "222" } << -1 << ByteList { "111", "222" } << QByteArray("111\r\n222\r\n");
}

void tst_NumberBook::deleteNumber()
{
    QFETCH(ByteList, entries);
    QFETCH(int, selected);
    QFETCH(ByteList, after);
    QFETCH(QByteArray, file);
    // Written with bare LFs, so a rewrite shows in the bytes.
    QVERIFY(WriteBytes(path(), entries.join('\n')));
    Rig r;
    r.book.Load();
    QCOMPARE(r.view.items, entries);
    r.state.SelectedNumber = "chosen before";
    r.view.edit2 = "555";
    r.view.itemIndex = selected;

    r.book.Button3Click();

    QCOMPARE(r.view.items, after);
    QCOMPARE(r.view.itemIndex, -1);
    QCOMPARE(r.state.SelectedNumber, QByteArray("chosen before"));
    QCOMPARE(r.view.edit2, QByteArray("555"));
    QCOMPARE(r.edit2Changes, 0);
    QCOMPARE(ReadBytes(path()), file);
    QCOMPARE(Listing(m_dir->path()), QStringList { kName });
}

void tst_NumberBook::chooseEntry()
{
    Rig r;
    r.view.items = { "912345678", "123" };

    r.view.itemIndex = 0;
    r.book.ListBox1Click();
    QCOMPARE(r.state.SelectedNumber, QByteArray("912345678"));
    QCOMPARE(r.view.edit2, QByteArray("912345678"));
    QCOMPARE(r.view.label9, QByteArray("correct number"));
    QVERIFY(r.view.button1Enabled);

    r.view.itemIndex = 1;
    r.book.ListBox1Click();
    QCOMPARE(r.state.SelectedNumber, QByteArray("123"));
    QCOMPARE(r.view.edit2, QByteArray("123"));
    QCOMPARE(r.view.label9, QByteArray("incorrect number"));
    QVERIFY(!r.view.button1Enabled);
    QCOMPARE(r.edit2Changes, 2);
}

void tst_NumberBook::chooseEntryEqualToField()
{
    Rig r;
    r.view.items = { "912345678" };
    // The field already shows the entry, and the verdict is stale.
    r.view.edit2 = "912345678";
    r.view.label9 = "incorrect number";
    r.view.button1Enabled = false;

    r.view.itemIndex = 0;
    r.book.ListBox1Click();

    QCOMPARE(r.state.SelectedNumber, QByteArray("912345678"));
    QCOMPARE(r.edit2Changes, 0);
    QCOMPARE(r.view.label9, QByteArray("incorrect number"));
    QVERIFY(!r.view.button1Enabled);
}

void tst_NumberBook::unloadedFileIsLeftAsItIs_data()
{
    QTest::addColumn<LoadFault>("fault");
    QTest::addColumn<QString>("cause");

    QTest::newRow("directory in its place") << DirectoryInItsPlace << QStringLiteral("Is a directory");
    QTest::newRow("no read permission") << NoReadPermission << QStringLiteral("Permission denied");
}

void tst_NumberBook::unloadedFileIsLeftAsItIs()
{
    QFETCH(LoadFault, fault);
    QFETCH(QString, cause);
    const QByteArray old = "111\r\n222\r\n";
    const QString inner = path() + QStringLiteral("/keep");
    if (fault == DirectoryInItsPlace) {
        QVERIFY(QDir().mkdir(path()));
        QVERIFY(WriteBytes(inner, old));
    } else {
        // Write-only: a save could replace it, so only the book can keep it.
        QVERIFY(WriteBytes(path(), old));
        QCOMPARE(::chmod(QFile::encodeName(path()).constData(), 0200), 0);
    }
    Rig r;

    QString loadError;
    {
        HeldToPermissionBits held;
        try {
            r.book.Load();
        } catch (const EFOpenError& e) {
            loadError = e.Message();
        }
    }
    if (fault == NoReadPermission && loadError.isEmpty())
        QSKIP("the file stayed readable: this process cannot give up reading past permission bits");
    QCOMPARE(loadError, QStringLiteral("Cannot open file \"%1\". %2").arg(path(), cause));
    QVERIFY(r.view.items.isEmpty());

    const QString refused
        = QStringLiteral("Cannot create file \"%1\". The file was not loaded and is left as it is").arg(path());
    r.view.edit2 = "912345678";
    try {
        r.book.Button2Click();
        QFAIL("Save number replaced a file that was never loaded");
    } catch (const EFCreateError& e) {
        QCOMPARE(e.Message(), refused);
    }
    // The window keeps the change.
    QCOMPARE(r.view.items, ByteList { "912345678" });
    r.view.itemIndex = 0;
    try {
        r.book.Button3Click();
        QFAIL("Delete Number replaced a file that was never loaded");
    } catch (const EFCreateError& e) {
        QCOMPARE(e.Message(), refused);
    }

    QCOMPARE(Listing(m_dir->path()), QStringList { kName });
    if (fault == DirectoryInItsPlace) {
        QVERIFY(QFileInfo(path()).isDir());
        QCOMPARE(Listing(path()), QStringList { QStringLiteral("keep") });
        QCOMPARE(ReadBytes(inner), old);
    } else {
        QCOMPARE(ModeOf(path()), mode_t(0200));
        // Readable again, so that a user without root can compare the bytes.
        QCOMPARE(::chmod(QFile::encodeName(path()).constData(), 0600), 0);
        QCOMPARE(ReadBytes(path()), old);
    }
}

void tst_NumberBook::formCreate_data()
{
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<bool>("directory");
    QTest::addColumn<ByteList>("entries");
    QTest::addColumn<QStringList>("boxes");

    QTest::newRow("missing file") << false << false << ByteList {} << QStringList {};
    QTest::newRow("saved numbers") << true << false << ByteList { "111", "222" } << QStringList {};
    QTest::newRow("file that cannot be read")
        << false << true << ByteList {} << QStringList { QStringLiteral("Cannot open file \"%1\". Is a directory.") };
}

void tst_NumberBook::formCreate()
{
    QFETCH(bool, fileExists);
    QFETCH(bool, directory);
    QFETCH(ByteList, entries);
    QFETCH(QStringList, boxes);
    if (fileExists)
        QVERIFY(WriteBytes(path(), "111\r\n222\r\n"));
    if (directory)
        QVERIFY(QDir().mkdir(path()));
    Rig r;
    // The texts the window is designed with.
    r.view.label8 = "Label8";
    r.view.memo = { "Memo1" };
    r.view.edit1 = "Edit1";

    ByteList atStart = { "<not started>" };
    RunFormCreate(r.book, r.view, [&] { atStart = r.view.items; });

    // The report is shown during creation, not queued for later.
    QCOMPARE(r.boxes.Texts(), boxes.replaceInStrings(QStringLiteral("%1"), path()));
    for (const platform::BoxRequest& box : r.boxes.boxes)
        QCOMPARE(box.icon, platform::BoxIcon::Stop);
    QCOMPARE(r.view.items, entries);
    QCOMPARE(atStart, entries);
    QCOMPARE(r.view.label8, QByteArray("0"));
    QVERIFY(r.view.memo.isEmpty());
    QCOMPARE(r.view.edit1, QByteArray());
    QCOMPARE(Listing(m_dir->path()), fileExists || directory ? QStringList { kName } : QStringList {});
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The system texts are compared as the C locale words them.
    std::setlocale(LC_MESSAGES, "C");
    tst_NumberBook test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_numberbook.moc"
