// The WinSock client socket against a server on the Linux side of loopback (loopback-server.js).
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>

#include "platform/core/errors.h"
#include "platform/win32/clientsocket.h"
#include "platform/win32/eventloop.h"
#include "platform/win32/wintext.h"
#include "win32fixtures.h"

#include <cstdlib>

namespace {

// Takes the port from the environment and ends the test if the variable is unset. Text that does
// not start with a number gives port 0.
std::uint16_t PortFrom(const char* variable)
{
    const char* value = std::getenv(variable);
    REQUIRE_MESSAGE(value, variable << " is not set: run under loopback-server.js");
    return std::uint16_t(std::atoi(value));
}

// Records what the socket's handlers receive. The handlers capture this object, so it must stay
// where it was built.
struct Events {
    explicit Events(TWinSocket& socket)
    {
        // Each read event takes the waiting bytes as one entry, so the number of entries is the
        // number of reads that were served.
        socket.OnRead = [this](TClientSocket& s) { reads.push_back(s.ReceiveText()); };
        // The code comes by reference. It is recorded before it is cleared, so errors keeps the
        // original number even when the socket gets 0 back.
        socket.OnError = [this](TClientSocket&, TErrorEvent kind, int& code) {
            errors.push_back({ kind, code });
            if (clearCode)
                code = 0;
        };
    }
    std::vector<std::string> reads;
    std::vector<std::pair<TErrorEvent, int>> errors;
    bool clearCode = false;
};

// The events are declared after the socket because they attach their handlers to it when they are
// built.
struct Rig {
    win32::TEventLoop loop;
    win32test::BoxRecorder boxes;
    TWinSocket socket;
    Events events { socket };

    void ConnectTo(std::uint16_t port)
    {
        socket.SetAddress("127.0.0.1");
        socket.SetPort(port);
        // Open only starts the connect: the socket is active at once, but connected only after
        // messages have been served.
        socket.Open();
        REQUIRE(socket.Active());
        // Waiting for an error as well makes a failed connect end the test at once instead of
        // after ten seconds.
        REQUIRE(win32test::PumpUntil([&] { return socket.Connected() || !events.errors.empty(); }));
        REQUIRE(socket.Connected());
    }
};

} // namespace

TEST_CASE("a connect that succeeds, a write and the echo read back")
{
    Rig rig;
    rig.ConnectTo(PortFrom("TARVINGO_TEST_PORT"));
    // Bytes pass untouched, whatever the code page: "Привет" in Windows-1251.
    const std::string hello = "\xCF\xF0\xE8\xE2\xE5\xF2";
    // The first line is a command to the server; only the bytes after the line break come back.
    rig.socket.SendText("echo\n" + hello);
    REQUIRE(win32test::PumpUntil([&] { return !rig.events.reads.empty(); }));
    CHECK(rig.events.reads.front() == hello);
    CHECK(rig.events.errors.empty());
    CHECK(rig.boxes.boxes.empty());
}

TEST_CASE("a read takes every byte waiting at that moment")
{
    Rig rig;
    rig.ConnectTo(PortFrom("TARVINGO_TEST_PORT"));
    rig.socket.SendText("twice\n");
    // Both writes are in before the loop serves the arrival.
    const auto until = GetTickCount64() + 10000;
    // Sleeping instead of pumping is the point: no message is served, so OnRead cannot take the
    // first part before the rest is in. After ten seconds the loop gives up and the next check
    // fails.
    while (rig.socket.ReceiveLength() < 4 && GetTickCount64() < until)
        Sleep(10);
    REQUIRE(rig.socket.ReceiveLength() == 4);
    REQUIRE(win32test::PumpUntil([&] { return !rig.events.reads.empty(); }));
    // One entry of four bytes, not two entries: a single read event took both writes.
    CHECK(rig.events.reads == std::vector<std::string> { "1211" });
}

TEST_CASE("bytes the network does not take at once are kept and sent in order")
{
    Rig rig;
    // A send buffer this small cannot hold the data below, so the socket has to keep the rest
    // itself.
    rig.socket.SetSendBufferSize(4096);
    rig.ConnectTo(PortFrom("TARVINGO_TEST_PORT"));
    constexpr int kChunks = 40;
    // 40 chunks of 20000 bytes make 800000. Each chunk repeats one letter, from a to z and then
    // from a again, so neighbouring chunks differ and a swap between them could be noticed.
    constexpr int kSize = 20000;
    rig.socket.SendText("order " + std::to_string(kChunks) + " " + std::to_string(kSize) + "\n");
    // The server reads nothing yet: 800 kB cannot all go at once.
    for (int i = 0; i < kChunks; ++i)
        rig.socket.SendText(std::string(kSize, char('a' + i % 26)));
    // Checked before messages are served again, while the unsent bytes are still queued.
    CHECK(rig.socket.PendingBytes() > 0);
    // Pumping is what lets the queue drain. The time-out is three times the usual one because of
    // the amount of data.
    REQUIRE(win32test::PumpUntil([&] { return !rig.events.reads.empty(); }, 30000));
    CHECK(rig.events.reads.front() == "ok");
    CHECK(rig.socket.PendingBytes() == 0);
    CHECK(rig.events.errors.empty());
}

TEST_CASE("a refused connect is an error event with 10061, then the asynchronous report")
{
    Rig rig;
    rig.socket.SetAddress("127.0.0.1");
    rig.socket.SetPort(PortFrom("TARVINGO_REFUSED_PORT"));
    rig.socket.Open();
    // Waits for the box, which comes after the error event, so both can be checked from here on.
    REQUIRE(win32test::PumpUntil([&] { return !rig.boxes.boxes.empty(); }));
    REQUIRE(rig.events.errors.size() == 1);
    CHECK(rig.events.errors.front().first == TErrorEvent::eeConnect);
    // 10061 is WinSock's code for a refused connection.
    CHECK(rig.events.errors.front().second == 10061);
    CHECK_FALSE(rig.socket.Active());
    CHECK(rig.boxes.boxes.front().text == "Asynchronous socket error 10061.");
    CHECK(rig.boxes.boxes.front().icon == platform::BoxIcon::Stop);

    SUBCASE("a handler that clears the code silences the report")
    {
        // The first attempt's box must go, or the check for no box would fail. The recorded errors
        // stay, which is why the wait below expects two.
        rig.boxes.boxes.clear();
        rig.events.clearCode = true;
        rig.socket.Open();
        REQUIRE(win32test::PumpUntil([&] { return rig.events.errors.size() == 2; }));
        win32test::PumpUntil([] { return false; }, 200); // a queued report would show by now
        CHECK(rig.boxes.boxes.empty());
    }
}

TEST_CASE("a connect the system refuses at once raises from Open, with no event")
{
    Rig rig;
    // The broadcast address cannot be the target of a TCP connect, so the system refuses before
    // any waiting starts.
    rig.socket.SetAddress("255.255.255.255");
    rig.socket.SetPort(PortFrom("TARVINGO_TEST_PORT"));
    try {
        rig.socket.Open();
        FAIL("Open did not raise");
    } catch (const ESocketError& e) {
        const std::string message = e.Message();
        CAPTURE(message);
        // The full form is the prefix, the system's text, the code in brackets and the name of the
        // failing call.
        CHECK(message.starts_with("Windows socket error: "));
        CHECK(message.ends_with(" (10051), on API 'connect'"));
        CHECK(message.find(". (") == std::string::npos); // the system's text without its full stop
    }
    CHECK_FALSE(rig.socket.Active());
    // Serves messages for the full 200 ms, so an error event that was merely late would still be
    // caught.
    win32test::PumpUntil([] { return false; }, 200);
    CHECK(rig.events.errors.empty());
}

TEST_CASE("the peer's orderly close drops the connection and calls no handler")
{
    Rig rig;
    rig.ConnectTo(PortFrom("TARVINGO_TEST_PORT"));
    rig.socket.SendText("close\n");
    // The peer's close arrives as a message, so the socket notices it only while messages are
    // served.
    REQUIRE(win32test::PumpUntil([&] { return !rig.socket.Connected(); }));
    CHECK_FALSE(rig.socket.Active());
    CHECK(rig.events.errors.empty());
    CHECK(rig.events.reads.empty());

    // ConnectTo stops waiting at any recorded error, so this also relies on the close having left
    // none.
    SUBCASE("a new Open connects again") { rig.ConnectTo(PortFrom("TARVINGO_TEST_PORT")); }
}

TEST_CASE("a write while disconnected writes nothing and raises nothing")
{
    Rig rig;
    CHECK_NOTHROW(rig.socket.SendText("89123456789 Hi (My number )"));
    // The text is dropped, not queued, so it would not go out on a later connection.
    CHECK(rig.socket.PendingBytes() == 0);
    CHECK(rig.events.errors.empty());

    SUBCASE("nor while the connect is still pending")
    {
        rig.socket.SetPort(PortFrom("TARVINGO_TEST_PORT"));
        rig.socket.Open();
        // Skips the checks if the connect is already complete, since a write would then be a real
        // one.
        if (!rig.socket.Connected()) {
            CHECK_NOTHROW(rig.socket.SendText("x"));
            CHECK(rig.socket.PendingBytes() == 0);
        }
    }
}

TEST_CASE("socket texts: the system's where it has one, Windows' English words where not")
{
    for (int code : { 10051, 10053, 10054, 10060, 10061 }) {
        CAPTURE(code);
        const std::string text = win32::SystemErrorText(unsigned(code));
        CHECK_FALSE(text.empty());
        // The text must come without its closing full stop and line break, because messages put
        // the code and more words after it.
        CHECK(text.back() != '.');
        CHECK(text.back() != '\n');
        CHECK_FALSE(win32::WinsockEnglishText(code).empty());
    }
    CHECK(win32::WinsockEnglishText(10061)
        == "No connection could be made because the target machine actively refused it");
    // 2 is an ordinary Windows error, not a socket one: a code without socket words gives an empty
    // text.
    CHECK(win32::WinsockEnglishText(2).empty());
}
