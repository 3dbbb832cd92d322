// The built relay's files and what it refuses at start: the modes of the store and spool it creates, password
// and CA files that cannot serve, and a damaged store, found before listening or by a check beside the relay.

#include "files.h"
#include "relayprocess.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>

namespace {

// Enough rows that the check of the store outlasts a wait of 0 s, yet builds in well under a second.
constexpr int kBigStoreRows = 200000;

QString GroupOf(const QString& path)
{
    struct stat info { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    const group* entry = ::getgrgid(info.st_gid);
    return entry ? QString::fromLocal8Bit(entry->gr_name) : QString::number(info.st_gid);
}

bool Exec(const QString& path, const QByteArray& sql)
{
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK
        && sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok)
        qWarning("sqlite: %s", sqlite3_errmsg(db));
    sqlite3_close(db);
    return ok;
}

// Overwrites one page in the middle of the file with bytes no page holds; the header stays valid.
bool DamagePage(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    constexpr qint64 kPage = 4096;
    const qint64 pages = file.size() / kPage;
    return pages > 4 && file.seek(pages / 2 * kPage) && file.write(QByteArray(kPage, '\x5a')) == kPage;
}

} // namespace

class tst_RelayFiles : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void createdForItsUserOrGroup_data();
    void createdForItsUserOrGroup();
    void refusesUnservableFiles_data();
    void refusesUnservableFiles();
    void damagedStore_data();
    void damagedStore();
    void storeHeldByOneRelay();

private:
    // A store of kBigStoreRows messages of today, so no purge at start reads them, in a store the relay
    // made, counted by state as the relay counts its own; `damaged` spoils a page of it.
    bool MakeStore(RelayProcess& relay, bool damaged);
};

void tst_RelayFiles::initTestCase()
{
    // The usual umask, which leaves new files readable by all unless the relay sees to it.
    ::umask(022);
}

void tst_RelayFiles::createdForItsUserOrGroup_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("group"); // empty: whatever the relay's user's is
    QTest::newRow("the relay's user alone") << QStringList {} << 0600 << QString();
    QTest::newRow("a group named") << QStringList { "--file-group", "nogroup" } << 0640 << "nogroup";
}

void tst_RelayFiles::createdForItsUserOrGroup()
{
    QFETCH(QStringList, options);
    QFETCH(int, mode);
    QFETCH(QString, group);
    RelayProcess relay;
    QVERIFY2(
        relay.Start(QStringList { "--port", "0", "--spool", relay.SpoolPath() } + options), qPrintable(relay.Log()));
    // The log files SQLite makes beside the store take the store's mode.
    for (const QString& path :
        { relay.StorePath(), relay.StorePath() + "-wal", relay.StorePath() + "-shm", relay.SpoolPath() }) {
        QVERIFY2(QFile::exists(path), qPrintable(path));
        QVERIFY2(int(ModeOf(path)) == mode, qPrintable(path + ": " + QString::number(ModeOf(path), 8)));
        QVERIFY2(group.isEmpty() || GroupOf(path) == group, qPrintable(path + ": " + GroupOf(path)));
    }
    QCOMPARE(relay.Terminate(), 0);
    QVERIFY2(!relay.Logged("warning:"), qPrintable(relay.Log()));

    // A store and spool that already exist keep their mode, and one others may read is named.
    QVERIFY(QFile::setPermissions(relay.SpoolPath(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    QVERIFY2(
        relay.Start(QStringList { "--port", "0", "--spool", relay.SpoolPath() } + options), qPrintable(relay.Log()));
    QVERIFY2(relay.Logged("warning: spool " + relay.SpoolPath() + " can be read or written by others"),
        qPrintable(relay.Log()));
    QVERIFY2(!relay.Logged("warning: store"), qPrintable(relay.Log()));
    QCOMPARE(int(ModeOf(relay.SpoolPath())), 0644);
    QCOMPARE(relay.Terminate(), 0);
}

// Rows use "PASSWORD" for the path of a password file of mode `passwordMode`, "DIR" for a directory.
void tst_RelayFiles::refusesUnservableFiles_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("passwordMode");
    QTest::addColumn<QString>("error");
    const QStringList smpp { "--deliver", "smpp", "--smsc", "127.0.0.1:1", "--system-id", "t", "--smsc-password-file",
        "PASSWORD" };
    QTest::newRow("SMSC password others may read") << smpp << 0644 << "permissions should be u=rw (0600) or less";
    QTest::newRow("SMSC password others may write") << smpp << 0602 << "permissions should be u=rw (0600) or less";
    QTest::newRow("SMSC password the group may write") << smpp << 0620 << "permissions should be u=rw (0600) or less";
    QTest::newRow("store password others may read")
        << QStringList { "--store", "postgresql:///tarvingo?host=/nonexistent", "--store-password-file", "PASSWORD" }
        << 0604 << "the store password file";
    const QStringList tls = smpp + QStringList { "--smsc-tls", "--smsc-ca" };
    QTest::newRow("CA file missing") << tls + QStringList { "DIR/none.pem" } << 0600 << "does not exist";
    QTest::newRow("CA file a directory") << tls + QStringList { "DIR" } << 0600 << "is a directory";
    QTest::newRow("CA file no certificate") << tls + QStringList { "PASSWORD" } << 0600 << "holds no PEM certificate";
    QTest::newRow("unknown file group") << QStringList { "--file-group", "no-such-group-here" } << 0600
                                        << "--file-group: no group 'no-such-group-here'";
}

void tst_RelayFiles::refusesUnservableFiles()
{
    QFETCH(QStringList, options);
    QFETCH(int, passwordMode);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString password = dir.filePath("password");
    QVERIFY(WriteBytes(password, "s3cret\n"));
    QVERIFY(::chmod(QFile::encodeName(password).constData(), mode_t(passwordMode)) == 0);
    options.replaceInStrings("PASSWORD", password);
    options.replaceInStrings(QRegularExpression("^DIR"), dir.path());
    RelayProcess relay(QStringList { "--port", "0" } + options);
    QCOMPARE(relay.ExitCode(), 2);
    QVERIFY2(relay.Logged(error), qPrintable(relay.Log()));
    QVERIFY(!relay.Logged("s3cret"));
    QVERIFY(!relay.Logged("listening"));
}

bool tst_RelayFiles::MakeStore(RelayProcess& relay, bool damaged)
{
    if (!relay.Start({ "--port", "0" }) || relay.Terminate() != 0)
        return false;
    const QByteArray rows = QByteArray::number(kBigStoreRows);
    return Exec(relay.StorePath(),
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + rows
                   + ") INSERT INTO messages (accepted_at, address, recipient, form, sender, message, state, "
                     "finished_at, changed_at) SELECT t, '10.0.' || (i % 250) || '.1', CAST('9001234567' AS BLOB), "
                     "'button', CAST('89001234567' AS BLOB), CAST(printf('message %040d', i) AS BLOB), 'recorded', "
                     "t, t FROM n, (SELECT CAST(strftime('%s', 'now') AS INTEGER) AS t); "
                     "UPDATE message_counts SET recorded = recorded + "
                   + rows + ", last_id = (SELECT max(id) FROM messages)")
        && (!damaged || DamagePage(relay.StorePath()));
}

void tst_RelayFiles::damagedStore_data()
{
    QTest::addColumn<bool>("damaged");
    QTest::addColumn<QString>("checkTime");
    QTest::addColumn<bool>("listens"); // before the check ends
    QTest::newRow("damaged, checked within the wait") << true << "600" << false;
    QTest::newRow("damaged, found beside the running relay") << true << "0" << true;
    QTest::newRow("whole, checked beside the running relay") << false << "0" << true;
    QTest::newRow("whole, checked within the wait") << false << "600" << true;
}

void tst_RelayFiles::damagedStore()
{
    QFETCH(bool, damaged);
    QFETCH(QString, checkTime);
    QFETCH(bool, listens);
    RelayProcess relay;
    QVERIFY(MakeStore(relay, damaged));
    relay.Launch({ "--port", "0", "--store-check-time", checkTime });
    QVERIFY2(relay.Listening() == listens, qPrintable(relay.Log()));
    const bool beside = checkTime == u"0";
    QCOMPARE(relay.Logged("still being checked for damage"), beside);
    if (!damaged) {
        if (beside)
            QTRY_VERIFY2_WITH_TIMEOUT(relay.Logged("checked: no damage"), qPrintable(relay.Log()), 60000);
        QVERIFY(relay.Running());
        QCOMPARE(relay.Terminate(), 0);
        return;
    }
    QCOMPARE(relay.ExitCode(60000), 1);
    QVERIFY2(relay.Logged("error: store " + relay.StorePath() + " is damaged ("), qPrintable(relay.Log()));
    QCOMPARE(relay.Count("is damaged"), 1);
}

// Only one relay writes an SQLite store (it keeps its counts in memory); a
// second is refused, a reader is not, and the store is free once it stops.
void tst_RelayFiles::storeHeldByOneRelay()
{
    RelayProcess first;
    QVERIFY2(first.Start({ "--port", "0" }), qPrintable(first.Log()));
    RelayProcess second({ "--port", "0", "--store", first.StorePath() });
    QCOMPARE(second.ExitCode(), 1);
    QVERIFY2(
        second.Logged("error: store " + first.StorePath() + " is in use by another relay"), qPrintable(second.Log()));
    RelayProcess status({ "--status", "--store", first.StorePath() });
    QCOMPARE(status.ExitCode(), 0);
    QVERIFY(first.Running());
    QCOMPARE(first.Terminate(), 0);
    QVERIFY2(second.Start({ "--port", "0", "--store", first.StorePath() }), qPrintable(second.Log()));
    QCOMPARE(second.Terminate(), 0);
}

QTEST_GUILESS_MAIN(tst_RelayFiles)
#include "tst_relayfiles.moc"
