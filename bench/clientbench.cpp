// client-bench: the program's window in process: send latency, reply to screen, and the phone book's scale.
//
// client-bench SENDS
//
// Drives a TForm1 as the user would, against a loopback peer on threads of
// its own, and measures each figure beside a plain floor in the same run,
// interleaved: a plain loopback TCP write-to-read of the same bytes, and a
// plain read or write of the same file. Needs DISPLAY (an Xvfb). Prints the
// table's rows.

#include "Unit1.h"
#include "messaging/numberbook.h"
#include "protocol/request.h"
#include "spawn.h"
#include "stats.h"

#include <QApplication>
#include <QEventLoop>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <dlfcn.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

namespace {

using bench::Fail;
using bench::NowNs;

// The program's send() call, stamped: the window's own part of the latency
// ends there, the rest is the kernel's and the peer's.
std::atomic<int> g_stampedFd { -1 };
std::atomic<std::int64_t> g_sendCalledAt { -1 };
std::atomic<std::int64_t> g_recvCalledAt { -1 };

} // namespace

// In the executable, so the program's libraries linked into it call this one.
extern "C" ssize_t send(int fd, const void* data, size_t size, int flags)
{
    using Send = ssize_t (*)(int, const void*, size_t, int);
    static const auto real = reinterpret_cast<Send>(::dlsym(RTLD_NEXT, "send"));
    if (fd == g_stampedFd.load(std::memory_order_relaxed))
        g_sendCalledAt.store(bench::NowNs(), std::memory_order_relaxed);
    return real(fd, data, size, flags);
}

// The program's read of a reply, stamped the same way.
extern "C" ssize_t recv(int fd, void* data, size_t size, int flags)
{
    using Recv = ssize_t (*)(int, void*, size_t, int);
    static const auto real = reinterpret_cast<Recv>(::dlsym(RTLD_NEXT, "recv"));
    if (fd == g_stampedFd.load(std::memory_order_relaxed) && flags == 0)
        g_recvCalledAt.store(bench::NowNs(), std::memory_order_relaxed);
    return real(fd, data, size, flags);
}

namespace {

// Runs `after` once each event has been delivered: a paint pass and its
// flush are over when the update request or expose event that ran them is.
class BenchApp final : public QApplication {
public:
    using QApplication::QApplication;
    std::function<void(QObject*, QEvent::Type)> after;

    bool notify(QObject* receiver, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        const bool result = QApplication::notify(receiver, event);
        if (after)
            after(receiver, type);
        return result;
    }
};

// One end of a loopback connection played by threads of its own: one reads
// and stamps the moment the expected bytes are all in, one writes replies,
// so the window's thread is idle in its loop when a reply is written.
class Peer {
public:
    explicit Peer(int fd)
        : m_fd(fd)
        , m_reader([this] { ReadLoop(); })
        , m_writer([this] { WriteLoop(); })
    {
    }

    ~Peer()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        ::shutdown(m_fd, SHUT_RDWR);
        m_reader.join();
        m_writer.join();
        ::close(m_fd);
    }

    void Expect(std::size_t bytes)
    {
        std::lock_guard lock(m_mutex);
        m_expected = bytes;
        m_received = 0;
        m_readAt = -1;
    }

    // When the last expected byte was read; -1 on a timeout.
    std::int64_t WaitRequest(int timeoutMs = 5000)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_readAt >= 0; });
        return m_readAt;
    }

    // Writes `bytes` after `delayUs`, from the writer thread.
    void Reply(const std::string& bytes, int delayUs)
    {
        {
            std::lock_guard lock(m_mutex);
            m_reply = bytes;
            m_delayUs = delayUs;
            m_writtenAt = -1;
            m_replyPending = true;
        }
        m_changed.notify_all();
    }

    // When the reply's write began; -1 on a timeout.
    std::int64_t WaitReplied(int timeoutMs = 5000)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_writtenAt >= 0; });
        return m_writtenAt;
    }

private:
    void ReadLoop()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            const std::int64_t at = NowNs();
            if (n <= 0)
                return;
            std::lock_guard lock(m_mutex);
            m_received += std::size_t(n);
            if (m_expected > 0 && m_received >= m_expected && m_readAt < 0) {
                m_readAt = at;
                m_changed.notify_all();
            }
        }
    }

    void WriteLoop()
    {
        for (;;) {
            std::string reply;
            int delayUs = 0;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return m_stop || m_replyPending; });
                if (m_stop)
                    return;
                reply = m_reply;
                delayUs = m_delayUs;
            }
            if (delayUs > 0)
                ::usleep(useconds_t(delayUs));
            const std::int64_t at = NowNs();
            (void)!::send(m_fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            std::lock_guard lock(m_mutex);
            m_writtenAt = at;
            m_replyPending = false;
            m_changed.notify_all();
        }
    }

    int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_expected = 0;
    std::size_t m_received = 0;
    std::int64_t m_readAt = -1;
    std::string m_reply;
    int m_delayUs = 0;
    bool m_replyPending = false;
    std::int64_t m_writtenAt = -1;
    bool m_stop = false;
    std::thread m_reader;
    std::thread m_writer;
};

int Listen(quint16* port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        Fail("cannot listen on loopback");
    *port = ntohs(address.sin_port);
    return fd;
}

int Accept(int listener)
{
    pollfd p { listener, POLLIN, 0 };
    if (::poll(&p, 1, 5000) != 1)
        Fail("nothing connected to the loopback peer");
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        Fail("accept failed");
    return fd;
}

int ConnectPlain(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        Fail("cannot connect the plain client");
    return fd;
}

// The program's own descriptor: connected to `port`, and not the plain client.
int ProgramSocket(quint16 port, int plain)
{
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in peer {};
        socklen_t length = sizeof peer;
        if (fd != plain && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0
            && peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
            return fd;
    }
    Fail("the program's socket was not found");
}

// Runs the window's loop until `done` holds; false after `timeoutMs`.
bool RunUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    const std::int64_t deadline = NowNs() + std::int64_t(timeoutMs) * 1000000;
    while (!done()) {
        if (NowNs() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

// Lets the window finish what a step left (repaints, posted events).
void Settle(int ms)
{
    const std::int64_t until = NowNs() + std::int64_t(ms) * 1000000;
    while (NowNs() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 1);
}

// Flags a paint of `widget`, asking `seen` of each paint whether it counts.
class PaintWatch final : public QObject {
public:
    PaintWatch(QWidget* widget, std::function<bool()> counts)
        : m_counts(std::move(counts))
    {
        widget->installEventFilter(this);
    }
    bool painted = false;
    std::int64_t paintedAt = -1;

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !painted && m_counts()) {
            painted = true;
            paintedAt = NowNs();
        }
        return false;
    }

private:
    std::function<bool()> m_counts;
};

// Stamps the moment a key press reaches the field, before its handler.
class KeyWatch final : public QObject {
public:
    explicit KeyWatch(QWidget* widget) { widget->installEventFilter(this); }
    std::int64_t pressedAt = -1;

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress)
            pressedAt = NowNs();
        return false;
    }
};

std::string BookBytes(int entries, int salt)
{
    std::string bytes;
    bytes.reserve(std::size_t(entries) * 11);
    for (int i = 0; i < entries; ++i)
        bytes += std::to_string(900000000 + (i * 7919 + salt) % 100000000) + "\r\n";
    return bytes;
}

double Us(std::int64_t ns) { return double(ns) / 1000.0; }
double Ms(std::int64_t ns) { return double(ns) / 1e6; }

} // namespace

int main(int argc, char* argv[])
{
    const int sends = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int bookScale = argc > 2 ? std::atoi(argv[2]) : 1; // 0: the phone book part is skipped
    if (!std::getenv("DISPLAY"))
        Fail("no DISPLAY: run under an X server (bench/run.sh starts Xvfb)");
    qputenv("QT_QPA_PLATFORM", "xcb");
    BenchApp app(argc, argv);

    const std::string dir = bench::MakeTempDir("tarvingo-client-bench");
    bench::WriteFile(dir + "/nomer.txt", BookBytes(20, 0));
    quint16 port = 0;
    const int listener = Listen(&port);

    TForm1::Settings settings;
    settings.relay.address = "127.0.0.1";
    settings.relay.port = port;
    settings.numberFile = dir + "/nomer.txt";
    TForm1 form(settings);
    auto program = std::make_unique<Peer>(Accept(listener));
    int count = 1000000;
    program->Reply(std::to_string(count), 0);
    form.show();

    // Label16 painted with the text waited for, and the flush after it.
    std::string expected = std::to_string(count);
    bool labelPainted = false;
    std::int64_t shownAt = -1;
    PaintWatch label(form.Label16, [&] { return form.Label16->text().toStdString() == expected; });
    bool listPainted = false;
    std::int64_t listShownAt = -1;
    PaintWatch list(form.ListBox1->viewport(), [&] { return form.ListBox1->verticalScrollBar()->maximum() > 0; });
    app.after = [&](QObject*, QEvent::Type type) {
        if (type != QEvent::UpdateRequest && type != QEvent::Expose)
            return;
        if (label.painted && !labelPainted) {
            labelPainted = true;
            shownAt = NowNs();
        }
        if (list.painted && !listPainted) {
            listPainted = true;
            listShownAt = NowNs();
        }
    };
    if (!RunUntil([&] { return labelPainted; }))
        Fail("the window never showed the first count");

    const int plain = ConnectPlain(port);
    auto floor = std::make_unique<Peer>(Accept(listener));
    ::close(listener);
    g_stampedFd = ProgramSocket(port, plain);

    // Signed, a recipient of nine digits, the message field enabled.
    form.Edit3->SetText("9001234567");
    form.Button4->click();
    form.Edit2->SetText("123456789");
    form.Edit1->setFocus();
    Settle(50);

    std::vector<double> sendProgram, sendFloor, replyProgram, replyFloor, toField, fieldToSendCall, sendCallToRead;
    std::vector<double> replyToRecv, recvToPaint, paintToFlush;
    KeyWatch keys(form.Edit1);
    qsizetype requestSize = 0;
    for (int i = 0; i < sends + 20; ++i) {
        const bool counted = i >= 20; // the first few warm up
        char text[32];
        std::snprintf(text, sizeof text, "Bench message %06d", i);
        const std::string message(text);
        form.Edit1->SetText(message);
        const std::string request
            = relay_request::Build("89123456789", message, "9001234567", relay_request::Form::Enter);
        requestSize = request.size();
        Settle(1);

        // The program: the Enter key as the window system hands it over.
        program->Expect(std::size_t(request.size()));
        g_sendCalledAt = -1;
        const std::int64_t pressed = NowNs();
        QTest::keyPress(form.windowHandle(), Qt::Key_Return);
        QTest::keyRelease(form.windowHandle(), Qt::Key_Return);
        const std::int64_t read = program->WaitRequest();
        if (read < 0)
            Fail("the program sent nothing on Enter");
        Settle(2);
        expected = std::to_string(--count);
        label.painted = labelPainted = false;
        program->Reply(expected, 2000);
        if (!RunUntil([&] { return labelPainted; }))
            Fail("Label16 never showed " + expected);
        const std::int64_t written = program->WaitReplied();
        const std::int64_t programRead = g_recvCalledAt;

        // The floor: the same bytes written and read plainly.
        floor->Expect(std::size_t(request.size()));
        const std::int64_t floorWrite = NowNs();
        (void)!::send(plain, request.data(), request.size(), MSG_NOSIGNAL);
        const std::int64_t floorRead = floor->WaitRequest();
        floor->Reply(expected, 2000);
        std::string got;
        char buffer[64];
        while (got.size() < expected.size()) {
            const ssize_t n = ::recv(plain, buffer, sizeof buffer, 0);
            if (n <= 0)
                Fail("the plain client lost its connection");
            got.append(buffer, std::size_t(n));
        }
        const std::int64_t floorGot = NowNs();
        const std::int64_t floorWritten = floor->WaitReplied();
        if (counted) {
            sendProgram.push_back(Us(read - pressed));
            toField.push_back(Us(keys.pressedAt - pressed));
            fieldToSendCall.push_back(Us(g_sendCalledAt - keys.pressedAt));
            sendCallToRead.push_back(Us(read - g_sendCalledAt));
            replyProgram.push_back(Us(shownAt - written));
            replyToRecv.push_back(Us(programRead - written));
            recvToPaint.push_back(Us(label.paintedAt - programRead));
            paintToFlush.push_back(Us(shownAt - label.paintedAt));
            sendFloor.push_back(Us(floorRead - floorWrite));
            replyFloor.push_back(Us(floorGot - floorWritten));
        }
    }

    using bench::Format;
    const double sendRatio = bench::Median(sendProgram) / bench::Median(sendFloor);
    const double p99 = bench::Quantile(sendProgram, 0.99);
    bench::Print({ "Send latency, Enter in Edit1 to the request's last byte read, µs (median, " + std::to_string(sends)
            + " sends each)",
        Format("%.1f", bench::Median(sendProgram)), Format("%.1f", bench::Median(sendFloor)), Format("%.2f", sendRatio),
        "≤ 2", bench::Met(sendRatio <= 2.0),
        "floor: a plain loopback write of the same " + std::to_string(requestSize)
            + " bytes to its read; of the program's: Qt's delivery of the key to Edit1 "
            + Format("%.1f", bench::Median(toField)) + " µs, Edit1's handler to its send() call "
            + Format("%.1f", bench::Median(fieldToSendCall)) + " µs, send() to read "
            + Format("%.1f", bench::Median(sendCallToRead)) + " µs" });
    bench::Print({ "Send latency, 99th percentile, µs", Format("%.1f", p99),
        Format("%.1f", bench::Quantile(sendFloor, 0.99)), Format("%.2f", p99 / bench::Quantile(sendFloor, 0.99)),
        "< 1000 µs", bench::Met(p99 < 1000.0), "max " + Format("%.0f", bench::Quantile(sendProgram, 1.0)) + " µs" });
    const double replyRatio = bench::Median(replyProgram) / bench::Median(replyFloor);
    bench::Print({ "Reply to screen, reply written to Label16 painted and flushed, µs (median)",
        Format("%.1f", bench::Median(replyProgram)), Format("%.1f", bench::Median(replyFloor)),
        Format("%.2f", replyRatio), "", "",
        "floor: the same reply bytes written and read plainly; of the program's: to its read "
            + Format("%.1f", bench::Median(replyToRecv)) + " µs, read to Label16's paint "
            + Format("%.1f", bench::Median(recvToPaint)) + " µs, paint and flush "
            + Format("%.1f", bench::Median(paintToFlush)) + " µs; p99 "
            + Format("%.0f", bench::Quantile(replyProgram, 0.99)) + " µs" });

    if (bookScale > 0) {
        // Sizes interleaved with their floors; fewer rounds for the big ones.
        struct Size {
            int entries;
            int rounds;
            std::vector<double> load, read, save, write;
        };
        std::vector<Size> sizes { { 1000, 15, {}, {}, {}, {} }, { 10000, 9, {}, {}, {}, {} },
            { 100000, 7, {}, {}, {}, {} } };
        RunState state;
        for (int round = 0; round <= sizes.front().rounds; ++round) {
            for (Size& size : sizes) {
                if (round > size.rounds)
                    continue;
                const std::string path = dir + "/book.txt";
                const std::string plainPath = dir + "/plain.txt";
                const std::string bytes = BookBytes(size.entries, round);
                bench::WriteFile(path, bytes);
                form.SetListBox1Items({});
                Settle(20);

                platform::PosixFiles files;
                NumberBook book(state, form, files, path);
                list.painted = listPainted = false;
                const std::int64_t loadStart = NowNs();
                book.Load();
                if (!RunUntil([&] { return listPainted; }, 20000))
                    Fail("the list never showed the loaded numbers");
                const std::int64_t loaded = listShownAt;
                if (form.ListBox1->Count() != size.entries)
                    Fail("the list holds another number of entries");

                const std::int64_t readStart = NowNs();
                std::string copy = bench::ReadFile(path);
                const std::int64_t readDone = NowNs();
                if (copy.size() != bytes.size())
                    Fail("the plain read was short");

                Settle(5);
                const std::int64_t saveStart = NowNs();
                book.Button3Click(); // nothing selected: saves the list as it is
                const std::int64_t saved = NowNs();
                if (bench::ReadFile(path) != bytes)
                    Fail("the saved book differs from the one loaded");

                const std::int64_t writeStart = NowNs();
                const int fd = ::open(plainPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (fd < 0 || ::write(fd, copy.data(), copy.size()) != ssize_t(copy.size()) || ::fsync(fd) != 0)
                    Fail("the plain write failed");
                ::close(fd);
                const std::int64_t written = NowNs();
                if (round == 0)
                    continue; // warms the page cache and the allocator
                size.load.push_back(Ms(loaded - loadStart));
                size.read.push_back(Ms(readDone - readStart));
                size.save.push_back(Ms(saved - saveStart));
                size.write.push_back(Ms(written - writeStart));
            }
        }
        const auto perEntryUs = [](double ms, int entries) { return ms * 1000.0 / entries; };
        for (const Size& size : sizes) {
            const double load = bench::Median(size.load), read = bench::Median(size.read);
            const double save = bench::Median(size.save), write = bench::Median(size.write);
            const bool big = size.entries == 100000;
            bench::Print({ "Phone book of " + std::to_string(size.entries) + " entries: load and show, ms",
                Format("%.2f", load), Format("%.3f", read), Format("%.0f", load / read), big ? "< 50 ms" : "",
                big ? bench::Met(load < 50.0) : "",
                Format("%.2f µs", perEntryUs(load, size.entries)) + " per entry; floor: a plain read of the same "
                    + std::to_string(size.entries * 11 / 1000) + " kB" });
            bench::Print({ "Phone book of " + std::to_string(size.entries) + " entries: save, ms", Format("%.2f", save),
                Format("%.3f", write), Format("%.1f", save / write), "", "",
                Format("%.2f µs", perEntryUs(save, size.entries))
                    + " per entry; floor: a plain write and fsync of the same bytes" });
        }
        // Linear: the cost per entry (t/N) does not grow from 10,000 to
        // 100,000 entries, as it would tenfold for a cost growing as N²; fixed
        // costs (an fsync) only make small books dearer per entry. The slope
        // between the two is the cost of each further entry.
        const auto perEntry = [&](const std::vector<double> Size::*field, int i) {
            return bench::Median(sizes[std::size_t(i)].*field) * 1000.0 / sizes[std::size_t(i)].entries;
        };
        const auto slope = [&](const std::vector<double> Size::*field) {
            return (bench::Median(sizes[2].*field) - bench::Median(sizes[1].*field)) * 1000.0
                / (sizes[2].entries - sizes[1].entries);
        };
        const double loadGrowth = perEntry(&Size::load, 2) / perEntry(&Size::load, 1);
        const double saveGrowth = perEntry(&Size::save, 2) / perEntry(&Size::save, 1);
        const bool linear = loadGrowth <= 1.5 && saveGrowth <= 1.5;
        bench::Print({ "Phone book, cost of each further entry from 10k to 100k, µs",
            "load " + Format("%.2f", slope(&Size::load)) + ", save " + Format("%.2f", slope(&Size::save)), "", "",
            "linear", bench::Met(linear),
            "cost per entry at 100k over that at 10k: load " + Format("%.2f", loadGrowth) + ", save "
                + Format("%.2f", saveGrowth) + " (linear: at most 1.5)" });
    }

    program.reset();
    floor.reset();
    ::close(plain);
    bench::RemoveTree(dir);
    return 0;
}
