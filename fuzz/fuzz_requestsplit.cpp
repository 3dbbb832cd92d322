// Fuzzes the relay's request splitter. On any bytes: it never takes more
// than it was given, and every request it yields has the request's shape and
// parses back to itself. On a stream of requests as the program builds them
// (messages and senders with no opening and no ")"), each sent on its own
// and cut anywhere within it, the same requests come out. Requests joined in
// one read may read as one (the longest-request rule, by design), and on
// arbitrary bytes the result depends on the cuts.
#include "core/qtprotocol.h"
#include "relay/requestsplit.h"

#include <cstdint>
#include <cstdlib>

using namespace relay_server;

namespace {

bool Same(const Request& a, const Request& b)
{
    return a.bytes == b.bytes && a.recipient == b.recipient && a.message == b.message && a.form == b.form
        && a.sender == b.sender;
}

void CheckAnyBytes(QByteArrayView buffer)
{
    const Split split = SplitRequests(buffer);
    if (split.consumed < 0 || split.consumed > buffer.size())
        std::abort();
    QByteArray taken;
    for (const Request& r : split.requests) {
        if (r.bytes.size() < kMinRequest || r.bytes.size() > relay_request::kMaxRequest)
            std::abort();
        const std::optional<Request> again = ParseRequest(r.bytes);
        if (!again || !Same(*again, r))
            std::abort();
        if (qtprotocol::Build(r.recipient, r.message, r.sender, r.form) != r.bytes)
            std::abort();
        taken += r.bytes;
    }
    if (taken != buffer.first(split.consumed))
        std::abort();
}

// Reads the fuzzer's bytes as a script of requests and cuts.
class Script {
public:
    Script(const std::uint8_t* data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {
    }
    bool More() const { return m_at < m_size; }
    std::uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    // n bytes without ")" and without the openings' first bytes " (", so no
    // opening can form inside the field or across its edges.
    QByteArray Field(int n)
    {
        QByteArray out;
        while (int(out.size()) < n) {
            char c = char(Byte());
            if (c == ')' || c == '(')
                c = 'x';
            out += c;
        }
        return out;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

void CheckAnyChunking(const std::uint8_t* data, std::size_t size)
{
    Script script(data, size);
    QList<Request> sent;
    QByteArray stream;
    QList<qsizetype> ends; // where each request ends in the stream
    while (script.More() && sent.size() < 8) {
        QByteArray recipient = "89";
        for (int i = 0; i < 9; ++i)
            recipient += char('0' + script.Byte() % 10);
        const int messageLength = 1 + script.Byte() % relay_request::kMaxMessage;
        const QByteArray message = script.Field(messageLength);
        const QByteArray sender = script.Field(script.Byte() % (relay_request::kMaxSender + 1));
        const auto form = script.Byte() % 2 ? relay_request::Form::Button : relay_request::Form::Enter;
        Request r { qtprotocol::Build(recipient, message, sender, form), recipient, message, form, sender };
        stream += r.bytes;
        ends.append(stream.size());
        sent.append(r);
    }
    // The rest of the script says where each request is cut.
    QList<Request> got;
    QByteArray buffer;
    qsizetype at = 0;
    qsizetype request = 0;
    while (at < stream.size()) {
        if (at == ends[request])
            ++request;
        const qsizetype chunk = std::min<qsizetype>(ends[request] - at, 1 + script.Byte() % 64);
        buffer += stream.mid(at, chunk);
        at += chunk;
        const Split split = SplitRequests(buffer);
        if (split.rest == Rest::Never)
            std::abort();
        got += split.requests;
        buffer.remove(0, split.consumed);
    }
    if (!buffer.isEmpty() || got.size() != sent.size())
        std::abort();
    for (qsizetype i = 0; i < got.size(); ++i)
        if (!Same(got[i], sent[i]))
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CheckAnyBytes(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    CheckAnyChunking(data, size);
    return 0;
}
