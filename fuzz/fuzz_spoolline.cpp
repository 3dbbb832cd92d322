// Fuzzes the spool line writer: every line it writes is one line that splits
// back into six fields, which unescape to what went in.
#include "core/qtprotocol.h"
#include "spool/spool.h"

#include <QHostAddress>
#include <cstdint>
#include <cstdlib>
#include <optional>

using namespace relay_server;

namespace {

// \t, \r, \n, \\ and \xHH back to their characters; nothing else may follow a
// backslash.
std::optional<QString> Unescape(const QString& field)
{
    QString out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        const QChar c = field.at(i);
        if (c != u'\\') {
            out += c;
            continue;
        }
        if (++i >= field.size())
            return std::nullopt;
        const QChar e = field.at(i);
        if (e == u't')
            out += u'\t';
        else if (e == u'r')
            out += u'\r';
        else if (e == u'n')
            out += u'\n';
        else if (e == u'\\')
            out += u'\\';
        else if (e == u'x' && i + 2 < field.size()) {
            bool ok = false;
            const uint code = field.mid(i + 1, 2).toUInt(&ok, 16);
            if (!ok)
                return std::nullopt;
            out += QChar(char16_t(code));
            i += 2;
        } else
            return std::nullopt;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    // The first bytes say how the rest is cut into recipient, message and sender.
    const QByteArray rest(reinterpret_cast<const char*>(data) + 3, qsizetype(size - 3));
    const qsizetype a = std::min<qsizetype>(data[0], rest.size());
    const qsizetype b = std::min<qsizetype>(a + data[1], rest.size());
    Request request;
    request.recipient = rest.first(a);
    request.message = rest.mid(a, b - a);
    request.sender = rest.mid(b);
    request.form = data[2] % 2 ? relay_request::Form::Button : relay_request::Form::Enter;
    const QDateTime time = QDateTime::fromSecsSinceEpoch(1797433986, Qt::UTC);
    const QHostAddress peer(QStringLiteral("127.0.0.1"));

    const QByteArray line = SpoolLine(time, peer, request);
    if (!line.endsWith('\n') || line.count('\n') != 1)
        std::abort();
    const QStringList fields = QString::fromUtf8(line.chopped(1)).split(u'\t');
    if (fields.size() != 6)
        std::abort();
    const QStringList expected {
        time.toString(Qt::ISODate),
        peer.toString(),
        qtprotocol::Decode(request.recipient),
        request.form == relay_request::Form::Button ? QStringLiteral("button") : QStringLiteral("enter"),
        qtprotocol::Decode(request.sender),
        qtprotocol::Decode(request.message),
    };
    for (qsizetype i = 0; i < 6; ++i) {
        const std::optional<QString> field = Unescape(fields[i]);
        if (!field || *field != expected[i])
            std::abort();
    }
    return 0;
}
