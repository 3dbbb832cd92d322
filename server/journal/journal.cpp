#include "journal/journal.h"

#include "core/hours.h"

#include <QFile>
#include <QRandomGenerator>
#include <QtEndian>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace relay_server {

namespace {

// The header's page: entries start past it, so rewriting the header never
// touches an entry's page.
constexpr qint64 kHeaderPage = 4096;
constexpr char kMagic[8] = { 'T', 'V', 'J', 'R', 'N', 'L', '0', '1' };
constexpr qsizetype kKeyBytes = 16;
constexpr qsizetype kHeaderBytes = 8 + kKeyBytes + 8 + 4; // magic, key, first id, check
constexpr quint32 kEntryMagic = 0x4e454a54; // "TJEN"
// magic, payload length, check, id, the first id of its batch
constexpr qsizetype kEntryHead = 4 + 4 + 4 + 8 + 8;
// Far above any request (a message is at most a few hundred bytes): a
// longer length is damage, not an entry.
constexpr quint32 kMaxPayload = 65536;

quint32 Crc32(const char* data, qsizetype size)
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t {};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    quint32 crc = 0xffffffffu;
    for (qsizetype i = 0; i < size; ++i)
        crc = table[(crc ^ uchar(data[i])) & 0xff] ^ (crc >> 8);
    return crc ^ 0xffffffffu;
}

template <typename T> void Put(QByteArray* out, T value)
{
    const T little = qToLittleEndian(value);
    out->append(reinterpret_cast<const char*>(&little), sizeof little);
}

template <typename T> T Get(const char* at) { return qFromLittleEndian<T>(at); }

void PutBytes(QByteArray* out, const QByteArray& bytes)
{
    Put<quint32>(out, quint32(bytes.size()));
    out->append(bytes);
}

QByteArray Payload(const Incoming& in)
{
    QByteArray payload;
    Put<qint64>(&payload, in.time.toMSecsSinceEpoch());
    Put<qint32>(&payload, in.parts);
    payload.append(char(in.request.form == relay_request::Form::Enter ? 1 : 0));
    PutBytes(&payload, in.address.toUtf8());
    PutBytes(&payload, in.countKey.toUtf8());
    PutBytes(&payload, in.request.recipient);
    PutBytes(&payload, in.request.sender);
    PutBytes(&payload, in.request.message);
    return payload;
}

// The payload's request; false when its fields do not add up.
bool FromPayload(const char* at, qsizetype size, Incoming* in)
{
    constexpr qsizetype kFixed = 8 + 4 + 1;
    if (size < kFixed)
        return false;
    in->time = QDateTime::fromMSecsSinceEpoch(Get<qint64>(at), Qt::UTC);
    in->parts = Get<qint32>(at + 8);
    const relay_request::Form form = at[12] ? relay_request::Form::Enter : relay_request::Form::Button;
    qsizetype pos = kFixed;
    QByteArray fields[5];
    for (QByteArray& field : fields) {
        if (size - pos < 4)
            return false;
        const quint32 length = Get<quint32>(at + pos);
        pos += 4;
        if (length > quint32(size - pos))
            return false;
        field = QByteArray(at + pos, length);
        pos += length;
    }
    if (pos != size)
        return false;
    in->address = QString::fromUtf8(fields[0]);
    in->countKey = QString::fromUtf8(fields[1]);
    in->request = RequestFromFields(fields[2], fields[4], fields[3], form);
    return true;
}

struct Parsed {
    qint64 id = 0;
    qint64 batch = 0;
    qsizetype size = 0; // head and payload
};

// A whole entry at `offset` whose check holds, or size 0.
Parsed EntryAt(const QByteArray& data, qsizetype offset)
{
    const char* at = data.constData() + offset;
    const qsizetype left = data.size() - offset;
    if (left < kEntryHead || Get<quint32>(at) != kEntryMagic)
        return {};
    const quint32 length = Get<quint32>(at + 4);
    if (length > kMaxPayload || qsizetype(length) > left - kEntryHead)
        return {};
    if (Crc32(at + 12, 16 + length) != Get<quint32>(at + 8))
        return {};
    return { Get<qint64>(at + 12), Get<qint64>(at + 20), kEntryHead + length };
}

bool WriteAll(int fd, const char* data, qsizetype size, qint64 offset)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size_t(size), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        size -= n;
        offset += n;
    }
    return true;
}

// What is left of a torn batch, overwritten so it can never pass for an
// entry of a later one.
bool Zero(int fd, qint64 from, qint64 to)
{
    const QByteArray zeros(qsizetype(std::min<qint64>(1 << 20, std::max<qint64>(to - from, 1))), '\0');
    for (qint64 at = from; at < to; at += zeros.size()) {
        if (!WriteAll(fd, zeros.constData(), qsizetype(std::min<qint64>(zeros.size(), to - at)), at))
            return false;
    }
    return ::fdatasync(fd) == 0;
}

} // namespace

Journal::~Journal()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

qint64 Journal::EntrySize(const Incoming& in)
{
    return kEntryHead + 8 + 4 + 1 + 5 * 4 + in.address.toUtf8().size() + in.countKey.toUtf8().size()
        + in.request.recipient.size() + in.request.sender.size() + in.request.message.size();
}

int Journal::Count(const QString& key, qint64 hour) const { return m_counts.value({ key, hour }); }

bool Journal::Open(const QString& path, qint64 bytes, const FileGroup& group, QString* error)
{
    m_path = path;
    m_fd = OpenPrivateFile(path, O_RDWR, group, error);
    if (m_fd < 0) {
        *error = QStringLiteral("cannot open journal %1: %2").arg(path, *error);
        return false;
    }
    // Two relays on one journal would each replay the other's requests.
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        *error = errno == EWOULDBLOCK
            ? QStringLiteral("journal %1 is in use by another relay; give each relay a journal of its own").arg(path)
            : QStringLiteral("cannot lock journal %1: %2").arg(path, qt_error_string(errno));
        return false;
    }
    struct stat info { };
    if (::fstat(m_fd, &info) != 0) {
        *error = QStringLiteral("cannot read journal %1: %2").arg(path, qt_error_string(errno));
        return false;
    }
    bytes = std::max(bytes, kMinJournalBytes);
    m_end = kHeaderPage;
    if (info.st_size == 0) {
        if (!Reserve(bytes, error))
            return false;
        for (int i = 0; i < kKeyBytes / 4; ++i)
            Put<quint32>(&m_rawKey, QRandomGenerator::system()->generate());
        m_key = QString::fromLatin1(m_rawKey.toHex());
        if (!WriteHeader(1, error))
            return false;
        // The new file's name, too, must survive a crash.
        const qsizetype slash = path.lastIndexOf(u'/');
        const QByteArray dir = slash < 0 ? QByteArray(".")
            : slash == 0                 ? QByteArray("/")
                                         : QFile::encodeName(path.left(slash));
        if (const int dirFd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
        return true;
    }
    QByteArray data(qsizetype(info.st_size), Qt::Uninitialized);
    for (qsizetype done = 0; done < data.size();) {
        const ssize_t n = ::pread(m_fd, data.data() + done, size_t(data.size() - done), off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = QStringLiteral("cannot read journal %1: %2").arg(path, qt_error_string(errno));
            return false;
        }
        if (n == 0) {
            data.resize(done);
            break;
        }
        done += n;
    }
    m_capacity = data.size();
    // Checked before it grows: a file that is no journal is left as it was.
    return Read(data, error) && (m_capacity >= bytes || Reserve(bytes, error));
}

bool Journal::Reserve(qint64 bytes, QString* error)
{
    if (const int failed = ::posix_fallocate(m_fd, 0, off_t(bytes)); failed != 0) {
        *error = QStringLiteral("cannot reserve %1 KiB for journal %2: %3")
                     .arg(bytes / 1024)
                     .arg(m_path, qt_error_string(failed));
        return false;
    }
    m_capacity = bytes;
    return true;
}

bool Journal::Read(const QByteArray& data, QString* error)
{
    const char* head = data.constData();
    if (data.size() < kHeaderPage || memcmp(head, kMagic, sizeof kMagic) != 0
        || Crc32(head, kHeaderBytes - 4) != Get<quint32>(head + kHeaderBytes - 4)) {
        *error = QStringLiteral("%1 is not a relay journal, or its header is damaged; move it aside only once its "
                                "requests are known to be in the store")
                     .arg(m_path);
        return false;
    }
    m_rawKey = QByteArray(head + 8, kKeyBytes);
    m_key = QString::fromLatin1(m_rawKey.toHex());
    m_firstId = Get<qint64>(head + 8 + kKeyBytes);
    m_nextId = m_firstId;
    qsizetype offset = kHeaderPage;
    for (;;) {
        const Parsed entry = EntryAt(data, offset);
        if (entry.size == 0 || entry.id != m_nextId)
            break;
        JournalEntry read { entry.id, {} };
        if (!FromPayload(data.constData() + offset + kEntryHead, entry.size - kEntryHead, &read.incoming))
            break;
        ++m_counts[{ read.incoming.CountKey(), HourOf(read.incoming.time) }];
        m_entries << std::move(read);
        ++m_nextId;
        offset += entry.size;
    }
    m_end = offset;
    // What follows is the reserved room's zeros, or entries of an earlier
    // round (ids below this one's), or a batch a crash tore: its sync never
    // returned, so none of it was answered. An entry of a later batch past
    // the break, though, means damage to requests that were answered.
    bool torn = false;
    for (qsizetype at = offset; at + kEntryHead <= data.size(); ++at) {
        if (Get<quint32>(data.constData() + at) != kEntryMagic)
            continue;
        const Parsed later = EntryAt(data, at);
        if (later.size == 0 || later.id < m_nextId)
            continue;
        if (later.batch > m_nextId) {
            *error = QStringLiteral("journal %1 is damaged at byte %2 (entry %3), before entries that were answered; "
                                    "the relay cannot replay it: keep the file for its requests")
                         .arg(m_path)
                         .arg(offset)
                         .arg(m_nextId);
            return false;
        }
        torn = true;
    }
    // The torn entry's own head, when it reached the disk.
    if (offset + kEntryHead <= data.size() && Get<quint32>(data.constData() + offset) == kEntryMagic
        && Get<qint64>(data.constData() + offset + 12) >= m_nextId)
        torn = true;
    if (torn) {
        m_ignored = QStringLiteral("ignored the end of journal %1 from byte %2: a batch a crash tore, never answered")
                        .arg(m_path)
                        .arg(offset);
        // So no piece of it can pass for an entry of a later batch written over it.
        if (!Zero(m_fd, offset, data.size())) {
            *error = QStringLiteral("cannot clear the torn end of journal %1: %2").arg(m_path, qt_error_string(errno));
            return false;
        }
    }
    return true;
}

bool Journal::WriteHeader(qint64 firstId, QString* error)
{
    QByteArray header(kMagic, sizeof kMagic);
    header += m_rawKey;
    Put<qint64>(&header, firstId);
    Put<quint32>(&header, Crc32(header.constData(), header.size()));
    if (!WriteAll(m_fd, header.constData(), header.size(), 0) || ::fdatasync(m_fd) != 0) {
        *error = QStringLiteral("cannot write journal %1: %2").arg(m_path, qt_error_string(errno));
        return false;
    }
    m_firstId = firstId;
    m_nextId = std::max(m_nextId, firstId);
    return true;
}

bool Journal::Append(const QList<Incoming>& batch, QString* error)
{
    if (batch.isEmpty())
        return true;
    QByteArray bytes;
    const qint64 first = m_nextId;
    for (qsizetype i = 0; i < batch.size(); ++i) {
        const QByteArray payload = Payload(batch[i]);
        QByteArray checked;
        Put<qint64>(&checked, first + i);
        Put<qint64>(&checked, first);
        checked += payload;
        Put<quint32>(&bytes, kEntryMagic);
        Put<quint32>(&bytes, quint32(payload.size()));
        Put<quint32>(&bytes, Crc32(checked.constData(), checked.size()));
        bytes += checked;
    }
    if (m_end + bytes.size() > m_capacity) {
        *error = QStringLiteral("journal %1 is full").arg(m_path);
        return false;
    }
    if (!WriteAll(m_fd, bytes.constData(), bytes.size(), m_end) || ::fdatasync(m_fd) != 0) {
        *error = QStringLiteral("cannot write journal %1: %2").arg(m_path, qt_error_string(errno));
        // Best effort: what was written must not be read as entries of the next batch in its place.
        Zero(m_fd, m_end, m_end + bytes.size());
        return false;
    }
    m_end += bytes.size();
    for (qsizetype i = 0; i < batch.size(); ++i) {
        ++m_counts[{ batch[i].CountKey(), HourOf(batch[i].time) }];
        m_entries << JournalEntry { first + i, batch[i] };
    }
    m_nextId += batch.size();
    return true;
}

bool Journal::Release(qint64 id, QString* error)
{
    qsizetype gone = 0;
    while (gone < m_entries.size() && m_entries[gone].id <= id) {
        const Incoming& in = m_entries[gone].incoming;
        const auto key = std::pair { in.CountKey(), HourOf(in.time) };
        if (--m_counts[key] <= 0)
            m_counts.remove(key);
        ++gone;
    }
    m_entries.remove(0, gone);
    m_nextId = std::max(m_nextId, id + 1);
    if (!m_entries.isEmpty() || m_end == kHeaderPage)
        return true;
    // A new round: entries of the old one that stay on disk have ids below
    // its first and read as its end.
    if (!WriteHeader(m_nextId, error))
        return false;
    m_end = kHeaderPage;
    return true;
}

} // namespace relay_server
