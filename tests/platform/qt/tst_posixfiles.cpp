/*
 * Checks string-list files on the POSIX backend with real files: the bytes written, the permission
 * bits kept, and the class, number and text of an error. Plain cases run in this process, inside a
 * temporary directory made current for each data row. Cases that turn on access rights start this
 * same program again as a child, through setpriv when the test runs as root. An environment
 * variable sends the child's main into one load or save, whose printed outcome the parent compares
 * before it looks at the file left behind. initTestCase has to settle how the child starts before
 * those cases run.
 */
#include "files.h"
#include "platform/core/errors.h"
#include "platform/core/stringlist.h"
#include "platform/qt/files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using ByteList = QList<QByteArray>;

namespace {

// main looks only at whether this is set, not at its value.
const char kHelperVariable[] = "TST_POSIXFILES_HELPER";
const QString kName = QStringLiteral("nomer.txt");
const QByteArray kOld = "111\r\n222\r\n";
// What the helper's "save" writes.
const QByteArray kHelperSaved = "912345678\r\n111\r\n";

// The mode is set after the bytes are written and the file is closed: the umask could narrow a
// mode given at creation, and one such as 0444 is meant for the code under test, not for this
// write.
void WriteFile(const QString& path, const QByteArray& bytes, mode_t mode)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
    file.close();
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// Accepts half of the first write, then fails as a full disk does.
class HalfWriter final : public QIODevice {
public:
    // The target is borrowed and not deleted here. The device opens itself, since QIODevice
    // refuses writes until it is open.
    explicit HalfWriter(QIODevice* target)
        : m_target(target)
    {
        open(WriteOnly | Unbuffered);
    }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    // Given 16 bytes in one call, 8 reach the target and the short count is returned; the next
    // call fails. errno is set by hand because the tests expect ENOSPC as the error's number.
    qint64 writeData(const char* data, qint64 len) override
    {
        if (m_accepted) {
            errno = ENOSPC;
            return -1;
        }
        m_accepted = true;
        return m_target->write(data, len / 2);
    }

private:
    QIODevice* m_target;
    bool m_accepted = false;
};

// The writer is a new object that nothing here deletes, so whoever calls this takes it over.
QIODevice* FailHalfWay(QIODevice* target) { return new HalfWriter(target); }

// The string-list files on this backend's files, in the test's Qt types.
ByteList Load(const QString& name)
{
    // Entries pass as raw bytes with their length, so no text codec can alter a byte such as 0x98.
    const platform::PosixFiles files;
    ByteList out;
    for (const std::string& entry : stringlist::LoadFromFile(files, name.toStdString()))
        out.append(QByteArray::fromStdString(entry));
    return out;
}

// An empty wrapper leaves the backend's own device in place; passing FailHalfWay makes the write
// break off.
void Save(const QString& name, const ByteList& entries, platform::PosixFiles::DeviceWrapper wrap = {})
{
    platform::PosixFiles files(std::move(wrap));
    std::vector<std::string> list;
    for (const QByteArray& entry : entries)
        list.push_back(entry.toStdString());
    stringlist::SaveToFile(files, name.toStdString(), list);
}

// The child side: one load or save as the user the test dropped to, the
// outcome on stdout as "ok" or "<class> <errno> <message>".
int RunHelper(int argc, char** argv)
{
    // Exit code 2 marks a bad call, which runUnprivileged turns into a "helper failed" answer.
    if (argc < 3)
        return 2;
    const QByteArray op = argv[1];
    const QString path = QFile::decodeName(argv[2]);
    try {
        if (op == "load") {
            Load(path);
        } else if (op == "save") {
            // With CR LF after each entry, this gives the bytes in kHelperSaved.
            Save(path, { "912345678", "111" });
        } else if (op == "save-halfway") {
            Save(path, { "912345678", "111" }, FailHalfWay);
        } else if (op != "probe") {
            // "probe" gets past this test without touching a file: its "ok" shows only that the
            // program can start as that user.
            return 2;
        }
        std::fputs("ok", stdout);
    } catch (const EFileError& e) {
        // The base class is caught so that both kinds print alike; whatever is not an open error
        // is printed as a create error.
        const char* kind = dynamic_cast<const EFOpenError*>(&e) ? "EFOpenError" : "EFCreateError";
        std::printf("%s %d %s", kind, e.ErrorNumber(), e.Message().c_str());
    }
    // A caught file error also exits with 0, because the parent reads stdout only after a zero
    // exit code.
    return 0;
}

// The rows hold these as int, so the enum needs no registration with Qt's meta-type system.
enum SaveFault { DirectoryOfThatName, WriterFailsHalfWay, ReadOnlyFile, MissingDirectory };

} // namespace

// Qt Test calls initTestCase once, and init and cleanup around each data row, so no row sees files
// from another.
class tst_PosixFiles : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void loadThenSave_data();
    void loadThenSave();
    void saveCreatesMissingFile();
    void keepsPermissionBits_data();
    void keepsPermissionBits();
    void loadFailure_data();
    void loadFailure();
    void saveFailure_data();
    void saveFailure();
    void unprivileged_data();
    void unprivileged();

private:
    // Canonical, because the temporary path may run through a symbolic link while the expected
    // messages hold the resolved path.
    QString dirPath() const { return QFileInfo(m_dir->path()).canonicalFilePath(); }
    QByteArray runUnprivileged(const QStringList& args);

    QString m_home;
    std::unique_ptr<QTemporaryDir> m_dir;
    // Under /tmp so the unprivileged user can reach it whatever TMPDIR says.
    std::unique_ptr<QTemporaryDir> m_shared;
    // The command that starts the child: this program itself, or setpriv with the options and
    // helper path in m_programArgs.
    QString m_program;
    QStringList m_programArgs;
    // Empty means that the child can be started; otherwise the unprivileged rows are skipped with
    // this text.
    QString m_noHelperReason;
};

void tst_PosixFiles::initTestCase()
{
    m_home = QDir::currentPath();
    m_shared = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/tst_posixfiles-XXXXXX"));
    QVERIFY(m_shared->isValid());
    // QTemporaryDir makes its directory for the owner alone, so uid 65534 could not enter it
    // without this.
    QCOMPARE(::chmod(QFile::encodeName(m_shared->path()).constData(), 0755), 0);

    // Without root the test's own user is already bound by permission bits, so the program is
    // started directly with no extra arguments.
    if (::geteuid() != 0) {
        m_program = QCoreApplication::applicationFilePath();
        return;
    }
    m_program = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (m_program.isEmpty()) {
        m_noHelperReason = "running as root and setpriv is missing, so there is no unprivileged user to test as";
        return;
    }
    // The build tree may be out of the unprivileged user's reach; a copy in
    // the shared directory is not, unless /tmp is mounted noexec.
    const QString copy = m_shared->filePath(QStringLiteral("helper"));
    QFile::copy(QCoreApplication::applicationFilePath(), copy);
    ::chmod(QFile::encodeName(copy).constData(), 0755);
    QByteArray answer;
    // The first helper that answers "ok" stays in m_programArgs. A failed copy needs no check of
    // its own, as its probe then fails and the answer goes into the skip reason.
    for (const QString& helper : { QCoreApplication::applicationFilePath(), copy }) {
        m_programArgs = { "--reuid=65534", "--regid=65534", "--clear-groups", helper };
        // The "/" is there because RunHelper wants three arguments; the probe does not use it.
        answer = runUnprivileged({ "probe", "/" });
        if (answer == "ok")
            return;
    }
    m_noHelperReason = "cannot run the test as uid 65534 through setpriv: " + QString::fromLocal8Bit(answer);
}

void tst_PosixFiles::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // kName is relative, so this is what places the files of each row in its own directory.
    QVERIFY(QDir::setCurrent(m_dir->path()));
}

void tst_PosixFiles::cleanup()
{
    // Leaves the temporary directory before the reset below removes it.
    QDir::setCurrent(m_home);
    m_dir.reset();
}

void tst_PosixFiles::loadThenSave_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<ByteList>("entries");
    QTest::addColumn<QByteArray>("saved");
    QTest::newRow("CR LF round trip") << kOld << ByteList { "111", "222" } << kOld;
    // The last line has no line end in the file but gets one on saving: 7 bytes are read and 10
    // are written.
    QTest::newRow("LF only saved back with CR LF") << QByteArray("111\n222") << ByteList { "111", "222" } << kOld;
    QTest::newRow("one empty entry is a bare CR LF") << QByteArray("\r\n") << ByteList { "" } << QByteArray("\r\n");
    QTest::newRow("empty list is 0 bytes") << QByteArray() << ByteList {} << QByteArray();
    QTest::newRow("Cyrillic and 0x98 kept") << QByteArray("\xcc\xee\xe9\n\x98") << ByteList { "\xcc\xee\xe9", "\x98" }
                                            << QByteArray("\xcc\xee\xe9\r\n\x98\r\n");
}

void tst_PosixFiles::loadThenSave()
{
    QFETCH(QByteArray, file);
    QFETCH(ByteList, entries);
    QFETCH(QByteArray, saved);
    WriteFile(kName, file, 0644);

    const ByteList loaded = Load(kName);
    QCOMPARE(loaded, entries);
    Save(kName, loaded);
    QCOMPARE(ReadBytes(kName), saved);
    // Fails if a save leaves another listed entry beside the file, such as a temporary one.
    QCOMPARE(Listing(dirPath()), QStringList { kName });
}

void tst_PosixFiles::saveCreatesMissingFile()
{
    // The empty last entry is written as a line end of its own, hence two in a row.
    Save(kName, { "912345678", "" });
    QCOMPARE(ReadBytes(kName), QByteArray("912345678\r\n\r\n"));
    QCOMPARE(Listing(dirPath()), QStringList { kName });
}

void tst_PosixFiles::keepsPermissionBits_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("group may read") << 0640;
    QTest::newRow("others may read") << 0604;
    // Root may read it; a copy of what root may do would make it 0600.
    QTest::newRow("owner may only write") << 0200;
}

void tst_PosixFiles::keepsPermissionBits()
{
    QFETCH(int, mode);
    WriteFile(kName, kOld, mode);
    // 0200 has no owner read bit, so 0200 & 0400 is 0 and the row is skipped without root; 0640
    // and 0604 go on.
    if (::geteuid() != 0 && !(mode & 0400))
        QSKIP("only root can check that the file was written without read permission");

    Save(kName, { "333" });
    // Compared before the chmod below, which replaces the bits.
    QCOMPARE(ModeOf(kName), mode_t(mode));
    ::chmod(QFile::encodeName(kName).constData(), 0600);
    QCOMPARE(ReadBytes(kName), QByteArray("333\r\n"));
}

void tst_PosixFiles::loadFailure_data()
{
    QTest::addColumn<bool>("directory");
    QTest::addColumn<int>("errorNumber");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing file") << false << ENOENT << "No such file or directory";
    QTest::newRow("directory of that name") << true << EISDIR << "Is a directory";
}

void tst_PosixFiles::loadFailure()
{
    QFETCH(bool, directory);
    QFETCH(int, errorNumber);
    QFETCH(QString, reason);
    if (directory)
        QVERIFY(QDir().mkdir(kName));

    try {
        Load(kName);
        QFAIL("no error");
    } catch (const EFOpenError& e) {
        QCOMPARE(e.ErrorNumber(), errorNumber);
        // Load was given a relative name, yet the message has to show the full path.
        QCOMPARE(QString::fromStdString(e.Message()),
            QString("Cannot open file \"%1/nomer.txt\". %2").arg(dirPath(), reason));
    }
}

void tst_PosixFiles::saveFailure_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("errorNumber");
    QTest::addColumn<QString>("reason");
    QTest::newRow("directory named nomer.txt") << int(DirectoryOfThatName) << kName << EISDIR << "Is a directory";
    QTest::newRow("writer fails half-way") << int(WriterFailsHalfWay) << kName << ENOSPC << "No space left on device";
    // The kernel lets root write past a 0444 mode, so under root this refusal has to come from the
    // backend's own look at the bits.
    QTest::newRow("read-only file, even for root") << int(ReadOnlyFile) << kName << EACCES << "Permission denied";
    QTest::newRow("missing directory") << int(MissingDirectory) << "absent/nomer.txt" << ENOENT
                                       << "No such file or directory";
}

void tst_PosixFiles::saveFailure()
{
    QFETCH(int, fault);
    QFETCH(QString, name);
    QFETCH(int, errorNumber);
    QFETCH(QString, reason);
    // A file inside the directory shows afterwards that the failed save neither emptied nor
    // replaced it.
    const QString keep = kName + "/keep";
    // MissingDirectory has no case here: it needs "absent" not to exist.
    switch (fault) {
    case DirectoryOfThatName:
        QVERIFY(QDir().mkdir(kName));
        WriteFile(keep, kOld, 0644);
        break;
    case WriterFailsHalfWay:
        WriteFile(kName, kOld, 0644);
        break;
    case ReadOnlyFile:
        WriteFile(kName, kOld, 0444);
        break;
    }

    try {
        Save(name, { "912345678", "333" },
            fault == WriterFailsHalfWay ? FailHalfWay : platform::PosixFiles::DeviceWrapper());
        QFAIL("no error");
    } catch (const EFCreateError& e) {
        QCOMPARE(e.ErrorNumber(), errorNumber);
        QCOMPARE(QString::fromStdString(e.Message()),
            QString("Cannot create file \"%1/%2\". %3").arg(dirPath(), name, reason));
    }

    // A failed save has to leave things as they were: old bytes, old mode, no extra entry, and no
    // "absent" directory created on the way.
    switch (fault) {
    case DirectoryOfThatName:
        QVERIFY(QFileInfo(kName).isDir());
        QCOMPARE(Listing(kName), QStringList { "keep" });
        QCOMPARE(ReadBytes(keep), kOld);
        QCOMPARE(Listing(dirPath()), QStringList { kName });
        break;
    case WriterFailsHalfWay:
    case ReadOnlyFile:
        QCOMPARE(ReadBytes(kName), kOld);
        QCOMPARE(ModeOf(kName), mode_t(fault == ReadOnlyFile ? 0444 : 0644));
        QCOMPARE(Listing(dirPath()), QStringList { kName });
        break;
    case MissingDirectory:
        QCOMPARE(Listing(dirPath()), QStringList {});
        break;
    }
}

void tst_PosixFiles::unprivileged_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<int>("dirMode");
    QTest::addColumn<int>("fileMode"); // -1: no file
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QByteArray>("after");
    // arg() fills the lowest marker, so "%2" stays until unprivileged() puts in the path, which is
    // unknown while the rows are built. 13 is EACCES and 28 in a later row is ENOSPC.
    const QString denied = QStringLiteral("13 Cannot %1 file \"%2\". Permission denied");
    QTest::newRow("unreadable file") << "load" << 0755 << 0000 << "EFOpenError " + denied.arg("open") << kOld;
    QTest::newRow("directory not searchable") << "load" << 0000 << 0644 << "EFOpenError " + denied.arg("open") << kOld;
    // Mode 0555 forbids new entries in the directory but not writing to a file already there, so
    // this save cannot go through a new file beside the old one.
    QTest::newRow("directory not writable, file writable: written in place")
        << "save" << 0555 << 0666 << "ok" << kHelperSaved;
    QTest::newRow("written in place, writer fails half-way: old bytes put back")
        << "save-halfway" << 0555 << 0666 << "EFCreateError 28 Cannot create file \"%2\". No space left on device"
        << kOld;
    QTest::newRow("directory not writable, no file")
        << "save" << 0555 << -1 << "EFCreateError " + denied.arg("create") << QByteArray();
    // The directory would allow the file to be replaced, but its 0644 mode gives this user no
    // write access, and the save must respect that.
    QTest::newRow("another user's file in a writable directory")
        << "save" << 0777 << 0644 << "EFCreateError " + denied.arg("create") << kOld;
}

void tst_PosixFiles::unprivileged()
{
    QFETCH(QString, op);
    QFETCH(int, dirMode);
    QFETCH(int, fileMode);
    QFETCH(QString, outcome);
    QFETCH(QByteArray, after);
    if (!m_noHelperReason.isEmpty())
        QSKIP(qPrintable(m_noHelperReason));
    // Without root the child runs as the file's owner, and 0644 would let it write.
    if (::geteuid() != 0 && dirMode == 0777)
        QSKIP("needs root to make a file of another user");

    QTemporaryDir book(m_shared->filePath(QStringLiteral("book-XXXXXX")));
    QVERIFY(book.isValid());
    const QByteArray dir = QFile::encodeName(book.path());
    const QString path = book.filePath(kName);
    if (fileMode >= 0)
        WriteFile(path, kOld, fileMode);
    // Comes after WriteFile, since a mode such as 0555 would stop an ordinary user from creating
    // the file.
    QCOMPARE(::chmod(dir.constData(), dirMode), 0);

    const QByteArray answer = runUnprivileged({ op, path });
    // Restored first, so a failed check still leaves a removable directory.
    ::chmod(dir.constData(), 0755);
    // Adds owner read and write for the checks below, so 0000 becomes 0600.
    if (fileMode >= 0)
        ::chmod(QFile::encodeName(path).constData(), fileMode | 0600);

    QCOMPARE(QString::fromUtf8(answer), QString(outcome).replace("%2", path));
    if (fileMode >= 0) {
        QCOMPARE(ReadBytes(path), after);
        QCOMPARE(Listing(book.path()), QStringList { kName });
    } else {
        QCOMPARE(Listing(book.path()), QStringList {});
    }
}

// Gives back the child's stdout, or a text starting with "helper failed" that matches no expected
// outcome, so callers need only compare.
QByteArray tst_PosixFiles::runUnprivileged(const QStringList& args)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without this the child would run the whole test suite instead of one operation.
    env.insert(kHelperVariable, "1");
    process.setProcessEnvironment(env);
    process.start(m_program, m_programArgs + args);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return "helper failed: " + process.errorString().toLocal8Bit() + " " + process.readAllStandardError();
    return process.readAllStandardOutput();
}

int main(int argc, char** argv)
{
    // Comes first, so the child's arguments reach RunHelper and not Qt Test.
    if (qEnvironmentVariableIsSet(kHelperVariable))
        return RunHelper(argc, argv);
    // On Unix this constructor takes the locale from the environment, so the message locale has to
    // be set after it. The child makes no such object and keeps the C locale it starts with.
    QCoreApplication app(argc, argv);
    // The system texts are compared as the C locale words them.
    std::setlocale(LC_MESSAGES, "C");
    tst_PosixFiles test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_posixfiles.moc"
