// The outage journal's file on its own: what a reopened journal reads back, a torn end after a crash,
// damage before answered entries, a new round after everything was released, its lock and its mode.

#include "core/hours.h"
#include "journal/journal.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace relay_server;

namespace {

// The size of the whole file, header included, which leaves 65536 - 4096 = 61440 bytes for
// entries.
constexpr qint64 kBytes = 64 * 1024;
constexpr qint64 kFirstEntry = 4096; // past the header's page

// The message's last byte picks the form: "torn a" is sent as Button, a text ending in '!' as
// Enter. The time is fixed, so whatever the minute, entries fall in one hour, and its 250 ms show
// whether milliseconds survive the file.
Incoming Make(const QString& address, const QByteArray& message, int minute = 0)
{
    const QDateTime time = QDateTime(QDate(2026, 12, 17), QTime(14, minute, 5, 250), Qt::UTC);
    // Filled by position, with the parts, 2, last. The count key is left unset here; such an entry
    // is counted by its address.
    Incoming in { time, address,
        RequestFromFields("89123456789", message, "9001234567",
            message.endsWith('!') ? relay_request::Form::Enter : relay_request::Form::Button),
        2 };
    return in;
}

// Gives "id:message" for each entry in journal order, so one comparison checks ids, texts and
// order together.
QByteArray Messages(const Journal& journal)
{
    QByteArrayList texts;
    for (const JournalEntry& entry : journal.Entries())
        texts << QByteArray::number(entry.id) + ':' + entry.incoming.request.message;
    return texts.join(' ');
}

// A file that cannot be opened reads as empty, the same as an empty file.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Opens for reading and writing because WriteOnly alone would truncate the file. A failed check
// returns from this helper only; the calling test is marked failed but goes on.
void Patch(const QString& path, qint64 offset, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.seek(offset));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

} // namespace

// Each test works in a temporary directory of its own, so none depends on what another left or on
// their order.
class tst_Journal : public QObject {
    Q_OBJECT

private slots:
    void readsBackWhatItWrote();
    void tornEndIsIgnored_data();
    void tornEndIsIgnored();
    void damageBeforeALaterBatchIsAnError();
    void newRoundAfterEverythingIsReleased();
    void refusesWhatIsNoJournal();
    void oneRelayAtATime();
    void fullWhenItsRoomIsUsed();
};

// Every field of every request, the ids and the counts per address and
// hour come back from the file alone; ids go on where they stopped.
void tst_Journal::readsBackWhatItWrote()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal");
    // The bytes are not valid UTF-8, so they come back right only if the message is kept as raw
    // bytes. Minute 59 still belongs to the same hour as minute 0.
    const Incoming cyrillic = Make("2001:db8::1", "\xcf\xf0\xe8\xe2\xe5\xf2!", 59);
    Incoming ipv6 = Make("2001:db8::1:2", "by its network");
    // A key that differs from the address: the counts below must find this entry under the network
    // and not under 2001:db8::1:2.
    ipv6.countKey = QStringLiteral("2001:db8::/64");
    {
        // The block destroys this journal before the file is opened again; while it lived, its
        // lock would refuse the second one.
        Journal journal;
        QString error;
        QVERIFY2(journal.Open(path, kBytes, {}, &error), qPrintable(error));
        QVERIFY(journal.IsEmpty());
        QVERIFY(journal.Append({ Make("127.0.0.1", "one"), Make("127.0.0.1", "two") }, &error));
        QVERIFY(journal.Append({ cyrillic, ipv6 }, &error));
    }
    struct stat info { };
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
    // The file has its full size from the start, however little has been appended.
    QCOMPARE(qint64(info.st_size), kBytes);

    Journal journal;
    QString error;
    QVERIFY2(journal.Open(path, kBytes, {}, &error), qPrintable(error));
    QVERIFY(journal.Ignored().isEmpty());
    QCOMPARE(Messages(journal), QByteArray("1:one 2:two 3:\xcf\xf0\xe8\xe2\xe5\xf2! 4:by its network"));
    const Incoming& back = journal.Entries()[2].incoming;
    QCOMPARE(back.time, cyrillic.time);
    QCOMPARE(back.address, cyrillic.address);
    QCOMPARE(back.parts, 2);
    QCOMPARE(back.request.recipient, cyrillic.request.recipient);
    QCOMPARE(back.request.sender, cyrillic.request.sender);
    QCOMPARE(back.request.form, relay_request::Form::Enter);
    QCOMPARE(back.request.bytes, cyrillic.request.bytes);
    QCOMPARE(journal.Count("127.0.0.1", HourOf(back.time)), 2);
    QCOMPARE(journal.Count("2001:db8::1", HourOf(back.time)), 1);
    QCOMPARE(journal.Count("127.0.0.1", HourOf(back.time) + 1), 0);
    // Counted by its count key, kept with its full address.
    QCOMPARE(journal.Entries().last().incoming.address, ipv6.address);
    QCOMPARE(journal.Count("2001:db8::/64", HourOf(ipv6.time)), 1);
    QCOMPARE(journal.Count("2001:db8::1:2", HourOf(ipv6.time)), 0);
    QVERIFY(journal.Append({ Make("127.0.0.2", "five") }, &error));
    QCOMPARE(journal.Entries().last().id, 5);
}

void tst_Journal::tornEndIsIgnored_data()
{
    QTest::addColumn<int>("damaged"); // the entry of the last batch the crash tore, from 0
    QTest::addColumn<bool>("cut"); // its bytes from there on lost, rather than one byte wrong
    QTest::newRow("the last entry cut short") << 2 << true;
    QTest::newRow("the last batch's first entry cut short") << 0 << true;
    QTest::newRow("a wrong byte before the batch's last entry") << 1 << false;
}

// A crash during a batch's write: what it left of that batch (never
// answered) is dropped, and nothing of it comes back once later batches are
// written over it.
void tst_Journal::tornEndIsIgnored()
{
    QFETCH(int, damaged);
    QFETCH(bool, cut);
    QTemporaryDir dir;
    const QString path = dir.filePath("journal");
    qint64 batchStart = 0;
    {
        Journal journal;
        QString error;
        QVERIFY(journal.Open(path, kBytes, {}, &error));
        QVERIFY(journal.Append({ Make("127.0.0.1", "kept") }, &error));
        // Entries lie back to back from the header's end, so the second batch starts right after
        // the single entry of the first.
        batchStart = kFirstEntry + Journal::EntrySize(Make("127.0.0.1", "kept"));
        QVERIFY(journal.Append(
            { Make("127.0.0.1", "torn a"), Make("127.0.0.1", "torn b"), Make("127.0.0.1", "torn c") }, &error));
    }
    // The three torn texts are equally long, so one size places them all: with damaged = 1 the
    // byte hit is in the middle of "torn b".
    const qint64 entry = Journal::EntrySize(Make("127.0.0.1", "torn a"));
    const qint64 at = batchStart + damaged * entry + entry / 2;
    // The file keeps its length, so bytes lost in a crash are imitated by zeros up to its end. The
    // other case flips one bit, which is sure to change the byte.
    if (cut)
        Patch(path, at, QByteArray(int(kBytes - at), '\0'));
    else
        Patch(path, at, QByteArray(1, char(ReadAll(path).at(at) ^ 0x20)));

    QString error;
    {
        Journal journal;
        QVERIFY2(journal.Open(path, kBytes, {}, &error), qPrintable(error));
        // The report names the byte where the damaged entry starts, not the wrong byte itself.
        QVERIFY2(
            journal.Ignored().contains(QString::number(batchStart + damaged * entry)), qPrintable(journal.Ignored()));
        // Entries before the damage are kept though their batch was never finished: damaged = 1
        // gives "1:kept 2:torn a".
        QByteArray expected = "1:kept";
        for (int i = 0; i < damaged; ++i)
            expected += " " + QByteArray::number(2 + i) + ":torn " + char('a' + i);
        QCOMPARE(Messages(journal), expected);
        QVERIFY(journal.Append({ Make("127.0.0.1", "x") }, &error));
    }
    Journal journal;
    QVERIFY2(journal.Open(path, kBytes, {}, &error), qPrintable(error));
    QVERIFY(journal.Ignored().isEmpty());
    // "kept", the whole entries before the damage, and "x": 3 for damaged = 1, even though "torn
    // c" was intact on disk in that case.
    QCOMPARE(journal.Entries().size(), damaged + 2);
    QCOMPARE(journal.Entries().last().incoming.request.message, QByteArray("x"));
}

// Entries that were answered lie past the damage: the relay must not start
// as if they never were.
void tst_Journal::damageBeforeALaterBatchIsAnError()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal");
    {
        Journal journal;
        QString error;
        QVERIFY(journal.Open(path, kBytes, {}, &error));
        QVERIFY(journal.Append({ Make("127.0.0.1", "first"), Make("127.0.0.1", "second") }, &error));
        // This second batch makes the difference from a torn end: it shows that the damaged one
        // before it was completely written.
        QVERIFY(journal.Append({ Make("127.0.0.1", "third") }, &error));
    }
    // Two bytes before the end of entry 1, yet the error must name the entry's start, 4096.
    const qint64 at = kFirstEntry + Journal::EntrySize(Make("127.0.0.1", "first")) - 2;
    Patch(path, at, QByteArray(1, char(ReadAll(path).at(at) ^ 0x01)));
    // Taken after the patch, to show that a refused open changes nothing in the file.
    const QByteArray before = ReadAll(path);
    Journal journal;
    QString error;
    QVERIFY(!journal.Open(path, kBytes, {}, &error));
    QVERIFY2(error.contains("is damaged at byte 4096 (entry 1)"), qPrintable(error));
    QCOMPARE(ReadAll(path), before);
}

// Once the store holds every entry the file starts again at its beginning;
// the old round's entries still on disk never come back, and ids go on.
void tst_Journal::newRoundAfterEverythingIsReleased()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal");
    QString error;
    {
        Journal journal;
        QVERIFY(journal.Open(path, kBytes, {}, &error));
        QVERIFY(journal.Append(
            { Make("127.0.0.1", "a long first message"), Make("127.0.0.1", "b"), Make("127.0.0.1", "c") }, &error));
        const qint64 full = journal.Free();
        // Releases every entry up to and including id 2. They leave Entries() at once, but their
        // room comes back only when nothing is left unreleased.
        QVERIFY(journal.Release(2, &error));
        QCOMPARE(Messages(journal), QByteArray("3:c"));
        QCOMPARE(journal.Free(), full);
        QVERIFY(journal.Release(3, &error));
        QVERIFY(journal.IsEmpty());
        QCOMPARE(journal.Free(), kBytes - kFirstEntry);
        // Released entries no longer count here. Make("", "") serves only to give the hour the
        // others were made in.
        QCOMPARE(journal.Count("127.0.0.1", HourOf(Make("", "").time)), 0);
        // Written where the long first message began, so old entries still lie past it when the
        // file is reopened.
        QVERIFY(journal.Append({ Make("127.0.0.1", "d") }, &error));
    }
    Journal journal;
    QVERIFY2(journal.Open(path, kBytes, {}, &error), qPrintable(error));
    QVERIFY(journal.Ignored().isEmpty());
    QCOMPARE(Messages(journal), QByteArray("4:d"));
}

void tst_Journal::refusesWhatIsNoJournal()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal");
    const QByteArray text = "a file of someone else's\n";
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
    // Writes are buffered, so the text must be flushed by closing before the journal looks at the
    // file.
    file.close();
    Journal journal;
    QString error;
    QVERIFY(!journal.Open(path, kBytes, {}, &error));
    QVERIFY2(error.contains("is not a relay journal"), qPrintable(error));
    QCOMPARE(ReadAll(path), text);
}

void tst_Journal::oneRelayAtATime()
{
    QTemporaryDir dir;
    Journal first;
    QString error;
    QVERIFY(first.Open(dir.filePath("journal"), kBytes, {}, &error));
    // Both journals live in one process, so the lock has to work between two opens of the file; a
    // lock owned by the process, as fcntl's is, would let the second in.
    Journal second;
    QVERIFY(!second.Open(dir.filePath("journal"), kBytes, {}, &error));
    QVERIFY2(error.contains("in use by another relay"), qPrintable(error));
}

void tst_Journal::fullWhenItsRoomIsUsed()
{
    QTemporaryDir dir;
    Journal journal;
    QString error;
    QVERIFY(journal.Open(dir.filePath("journal"), kMinJournalBytes, {}, &error));
    const Incoming in = Make("127.0.0.1", QByteArray(100, 'm'));
    // Rounded down, so what is left after `fit` appends is less than one entry. Each is a batch of
    // its own, which shows that a batch takes no room beyond its entries.
    const qint64 fit = journal.Free() / Journal::EntrySize(in);
    for (qint64 i = 0; i < fit; ++i)
        QVERIFY(journal.Append({ in }, &error));
    QVERIFY(journal.Free() < Journal::EntrySize(in));
    QVERIFY(!journal.Append({ in }, &error));
    QVERIFY2(error.contains("is full"), qPrintable(error));
    // The refused append must leave no trace among the entries.
    QCOMPARE(journal.Entries().size(), fit);
}

QTEST_GUILESS_MAIN(tst_Journal)
#include "tst_journal.moc"
