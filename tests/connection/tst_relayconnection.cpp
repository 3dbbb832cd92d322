// The connection's rules: ticks, arrivals and the grouping of error reports, on a socket the test plays.
#include "boxrecorder.h"
#include "fakesocket.h"
#include "fakestatusview.h"
#include "fakeview.h"
#include "testloop.h"

#include "connection/relayconnection.h"
#include "messaging/runstate.h"
#include "messaging/sendcommands.h"
#include "platform/core/errorreport.h"

#include <doctest/doctest.h>

namespace {

using Texts = std::vector<std::string>;

const std::string kBox1 = "Ошибка соединения. Возможно, наш сервер отправки недоступен, или Ваш антивирус "
                          "заблокировал соединение! Проверьте интернет-соединение и попробуйте отключить антивирус "
                          "или брандмауэр на время";
const std::string kBox2 = "Как только связь восстановится - сообщения об ошибке перестанут появляться!";
const std::string kRefused = "Asynchronous socket error 10061.";
const std::string kNotConnected = "Нет соединения с сервером, сообщение не отправлено";

// The connection wired as the window wires it: the socket's events and the
// tick go to their handlers, the send commands write through it, and every
// handler runs through the standard error report.
struct Rig {
    TestLoop loop;
    BoxRecorder boxes;
    FakeStatusView status;
    FakeView view;
    RunState state;
    FakeSocket socket;
    RelayConnection relay { status, socket };
    SendCommands send { state, view, relay };

    Rig()
    {
        status.limitText = &view.limitText;
        socket.OnRead = [this](TClientSocket& s) { relay.ClientSocket1Read(s); };
        socket.OnError
            = [this](TClientSocket& s, TErrorEvent kind, int& code) { relay.ClientSocket1Error(s, kind, code); };
        view.onEdit1Change = [this] { send.Edit1Change(); };
        platform::RunHandler([this] { relay.Start(); }, platform::Report::Now);
    }

    void Tick()
    {
        platform::RunHandler([this] { relay.Timer1Timer(); });
    }
    // A recipient, a signature and a message, ready to send.
    void Prepare(const std::string& message)
    {
        state.DigitCountText = "9";
        view.edit2 = "123456789";
        view.edit3 = "9001234567";
        send.Button4Click();
        view.limitText = "5";
        view.SetEdit1Text(message);
    }
    void ClickSend()
    {
        platform::RunHandler([this] { send.Button1Click(); });
    }
    Texts Slice(std::size_t from, std::size_t count) const
    {
        const Texts all = boxes.Texts();
        return Texts(all.begin() + std::ptrdiff_t(std::min(from, all.size())),
            all.begin() + std::ptrdiff_t(std::min(from + count, all.size())));
    }
};

} // namespace

TEST_CASE("connectedAtFirstTick")
{
    Rig rig;
    CHECK(rig.socket.opens == 1);
    CHECK_FALSE((rig.status.image1Visible || rig.status.image2Visible || rig.status.label19Shown));
    rig.socket.Accept();
    rig.Tick();
    CHECK(rig.status.label19 == "Connected...");
    CHECK(rig.status.SmilingFaceShows());
    CHECK(rig.status.label19Background == StatusView::clLime);
    CHECK(rig.socket.opens == 1);
    CHECK(rig.boxes.boxes.empty());
}

TEST_CASE("serverCloseShowsAndReconnects")
{
    Rig rig;
    rig.socket.Accept();
    rig.Tick();
    rig.socket.PeerCloses();
    rig.Tick();
    CHECK(rig.status.label19 == "Disconnected...");
    CHECK(rig.status.label19Background == StatusView::clYellow);
    CHECK((rig.status.image1Visible && rig.status.image2Visible)); // the sad face lies on top
    CHECK(rig.socket.opens == 2); // the tick's new attempt
    rig.socket.Accept();
    rig.Tick();
    CHECK(rig.status.label19 == "Connected...");
    CHECK(rig.status.SmilingFaceShows());
    CHECK(rig.boxes.boxes.empty());
}

TEST_CASE("a tick while an attempt is pending starts no other")
{
    Rig rig;
    rig.Tick();
    rig.Tick();
    CHECK(rig.socket.opens == 1);
    CHECK(rig.status.label19 == "Disconnected...");
}

TEST_CASE("repliesReplaceLimitText")
{
    struct Row {
        const char* name;
        std::string wire;
        std::string limit;
    };
    const Row rows[] = {
        { "one reply", "19", "19" },
        { "two replies together", "1211", "1211" },
        { "nul ends the text", std::string("5\0xyz", 5), "5" },
        { "bytes over 0x7f kept", "\xff\x85\x98", "\xff\x85\x98" },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name)
        {
            Rig rig;
            rig.socket.Accept();
            rig.socket.Arrive(row.wire);
            CHECK(rig.view.limitText == row.limit);

            // A dropped connection keeps the last limit.
            rig.socket.PeerCloses();
            rig.Tick();
            CHECK(rig.view.limitText == row.limit);
        }
    }
}

TEST_CASE("replyArrivesWhileBoxIsOpen")
{
    Rig rig;
    rig.socket.Accept();
    rig.Prepare("Hi");
    rig.view.limitText = "1"; // Send brings the limit box
    rig.boxes.HoldNext();
    std::string limitWhileOpen;
    rig.boxes.whileOpen = [&] {
        rig.socket.Arrive("7");
        limitWhileOpen = rig.view.limitText;
    };
    rig.ClickSend();
    CHECK(rig.boxes.Texts() == Texts { "Limit messages ended , it is updated every hour" });
    CHECK(limitWhileOpen == "7");
}

TEST_CASE("refusedConnectTellsOnce")
{
    Rig rig;
    rig.socket.Refuse();
    CHECK(rig.boxes.Texts() == Texts { kBox1, kBox2 }); // the report waits for the loop
    rig.loop.RunPending();
    CHECK(rig.boxes.Texts() == Texts { kBox1, kBox2, kRefused });
    CHECK(rig.boxes.boxes[0].icon == platform::BoxIcon::None);
    CHECK(rig.boxes.boxes[2].icon == platform::BoxIcon::Stop);
    CHECK_FALSE(rig.status.label19Shown); // the status waits for the tick
}

TEST_CASE("failuresDoNotPileUpWhileBoxesOpen")
{
    Rig rig;
    // The first box of the first failure stays open while ticks go on, each
    // starting an attempt that fails too.
    rig.boxes.HoldNext();
    Texts textsWhileOpen;
    std::string statusWhileOpen;
    rig.boxes.whileOpen = [&] {
        for (int i = 0; i < 4; ++i) {
            rig.Tick();
            rig.socket.Refuse();
            rig.loop.RunPending();
        }
        textsWhileOpen = rig.boxes.Texts();
        statusWhileOpen = rig.status.label19;
    };
    rig.socket.Refuse();
    rig.loop.RunPending();
    CHECK(rig.socket.opens == 5);
    CHECK(textsWhileOpen == Texts { kBox1 });
    CHECK(statusWhileOpen == "Disconnected...");
    CHECK(rig.boxes.Texts() == Texts { kBox1, kBox2, kRefused });

    // Once that failure has been told, the next one is told again.
    rig.Tick();
    rig.socket.Refuse();
    rig.loop.RunPending();
    CHECK(rig.Slice(3, 3) == Texts { kBox1, kBox2, kRefused });
}

TEST_CASE("openRefusedAtOnceEndsTheTick")
{
    Rig rig;
    rig.socket.Accept();
    rig.Tick();
    rig.socket.PeerCloses();
    rig.socket.refuseOpen = 10051;
    rig.Tick();
    // The status keeps what it showed; the error is the standard report's.
    CHECK(rig.status.label19 == "Connected...");
    CHECK(rig.boxes.boxes.empty());
    rig.loop.RunPending();
    CHECK(rig.boxes.Texts() == Texts { "Windows socket error: Error 10051 (10051), on API 'connect'" });
}

TEST_CASE("sendsExactRequestWhenConnected")
{
    Rig rig;
    rig.socket.Accept();
    rig.Prepare("Hi");
    rig.ClickSend();
    CHECK(rig.socket.written
        == "89123456789 Hi \x28\xCC\xEE\xE9\x20\xED\xEE\xEC\xE5\xF0\x20\x2D\x20\x38\x39"
           "9001234567)");
    CHECK(rig.view.memo == Texts { "SMS to 89123456789 with text \"Hi\" has been sent successfully" });
    CHECK(rig.boxes.boxes.empty());
}

TEST_CASE("refusesWhenDisconnected")
{
    Rig rig;
    rig.socket.Refuse();
    rig.loop.RunPending();
    rig.boxes.boxes.clear();
    rig.Prepare("Hi");
    rig.ClickSend();
    CHECK(rig.boxes.Texts() == Texts { kNotConnected });
    CHECK(rig.view.edit1 == "Hi");
    CHECK(rig.view.memo.empty());
    CHECK(rig.state.SentCount == 0);
    CHECK(rig.socket.written.empty());
}

TEST_CASE("peerGoneDuringSendReportsSendError")
{
    Rig rig;
    rig.socket.Accept();
    rig.socket.failSends = 10054;
    rig.Prepare("two");
    rig.ClickSend();
    CHECK(rig.view.edit1 == "two"); // the failed message is kept
    CHECK(rig.boxes.Texts() == Texts { kBox1, kBox2 });
    rig.loop.RunPending();
    CHECK(rig.boxes.Texts()
        == Texts { kBox1, kBox2, "Windows socket error: Connection reset by peer (10054), on API 'send'" });
    CHECK_FALSE(rig.socket.Connected());
    CHECK(rig.view.memo.empty());
    CHECK(rig.state.SentCount == 0);
}

// The boxes of a failed write form one group like a background failure's:
// refused reconnections at the ticks while they are open show nothing.
TEST_CASE("sendFailureBoxesHoldOffLaterFailures")
{
    Rig rig;
    rig.socket.Accept();
    rig.socket.failSends = 10054;
    rig.boxes.HoldNext();
    Texts textsWhileOpen;
    rig.boxes.whileOpen = [&] {
        for (int i = 0; i < 4; ++i) {
            rig.Tick();
            rig.socket.Refuse();
            rig.loop.RunPending();
        }
        textsWhileOpen = rig.boxes.Texts();
    };
    rig.Prepare("two");
    rig.ClickSend();
    CHECK(textsWhileOpen == Texts { kBox1 });
    CHECK(rig.Slice(0, 2) == Texts { kBox1, kBox2 });
    // The send's own report still comes: a failed send is never taken for done.
    rig.loop.RunPending();
    CHECK(rig.boxes.Texts()
        == Texts { kBox1, kBox2, "Windows socket error: Connection reset by peer (10054), on API 'send'" });
    CHECK(rig.view.edit1 == "two");
}

// The relay gone at once and back: sends are refused while it is down, each
// failure is told whole, and the status is back by the second tick after it
// returns.
TEST_CASE("relayKilledAndRestarted")
{
    Rig rig;
    rig.socket.Accept();
    rig.Tick();
    rig.socket.PeerCloses();
    for (int i = 0; i < 5; ++i) {
        rig.Tick();
        rig.socket.Refuse();
        rig.loop.RunPending();
    }
    CHECK(rig.status.label19 == "Disconnected...");
    REQUIRE(rig.boxes.boxes.size() == 15);
    for (std::size_t i = 0; i < 15; i += 3)
        CHECK(rig.Slice(i, 3) == Texts { kBox1, kBox2, kRefused });
    rig.boxes.boxes.clear();
    rig.Prepare("while down");
    rig.ClickSend();
    CHECK(rig.boxes.Texts() == Texts { kNotConnected });
    CHECK(rig.view.memo.empty());

    rig.Tick();
    rig.socket.Accept();
    rig.Tick();
    CHECK(rig.status.label19 == "Connected...");
    CHECK(rig.boxes.boxes.size() == 1); // only the refusal above
}

// A relay that greets and hangs up, again and again: the greeting is the
// limit, and orderly closes are no errors.
TEST_CASE("relayClosingAfterItsGreeting")
{
    Rig rig;
    for (int i = 0; i < 4; ++i) {
        rig.socket.Accept();
        rig.socket.Arrive("20");
        rig.socket.PeerCloses();
        rig.Tick();
    }
    CHECK(rig.view.limitText == "20");
    CHECK(rig.status.label19 == "Disconnected...");
    CHECK(rig.socket.opens == 5);
    rig.loop.RunPending();
    CHECK(rig.boxes.boxes.empty());
}
