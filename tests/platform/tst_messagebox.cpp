// The box seam: the application title, the queued error report and the box a handler's error brings.
#include "boxrecorder.h"
#include "testloop.h"

#include "platform/core/errorreport.h"
#include "platform/core/errors.h"
#include "platform/core/messagebox.h"

#include <doctest/doctest.h>

TEST_CASE("applicationTitle")
{
    struct Row {
        const char* name;
        std::string path;
        std::string title;
    };
    // The folder goes first and then everything from the first dot; the other way round,
    // "/opt/a.b/Prog" would give "a". Both slashes part folders. A name all in capitals keeps only
    // its first one, while "Tar" and "Prog" stay as they are.
    const Row rows[] = {
        { "plain", "/usr/bin/tarvingo", "tarvingo" },
        { "upper case", "C:/TARVINGO.EXE", "Tarvingo" },
        { "cut at first dot", "/opt/Tar.v0.5.bin", "Tar" },
        { "dot in directory", "/opt/a.b/Prog", "Prog" },
        { "Windows folders", "C:\\Program Files\\Tarvingo\\tarvingo.exe", "tarvingo" },
        { "Cyrillic letters", "/opt/ПРОГРАММА", "Программа" },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name) { CHECK(platform::ApplicationTitleFor(row.path) == row.title); }
    }
}

TEST_CASE("an error escaping a handler is reported once it has unwound")
{
    TestLoop loop;
    BoxRecorder boxes;
    platform::SetApplicationPath("/usr/bin/tarvingo");
    // Stays false if the throw really leaves the handler at that point.
    bool after = false;

    const bool ok = platform::RunHandler([&] {
        throw EConvertError("'x' is not a valid integer value");
        after = true;
    });

    CHECK_FALSE(ok);
    CHECK_FALSE(after);
    CHECK(boxes.boxes.empty()); // queued, not shown inside the handler
    // The box appears only when the loop runs its queue, with the full stop added to the error's
    // own text.
    loop.RunPending();
    REQUIRE(boxes.boxes.size() == 1);
    CHECK(boxes.boxes[0].text == "'x' is not a valid integer value.");
    CHECK(boxes.boxes[0].icon == platform::BoxIcon::Stop);
    CHECK(boxes.boxes[0].title == "tarvingo");
}

TEST_CASE("an error during the window's creation is reported at once")
{
    TestLoop loop;
    BoxRecorder boxes;
    CHECK_FALSE(platform::RunHandler(
        [] { throw ESocketError("Windows socket error: x (1), on API 'connect'"); }, platform::Report::Now));
    CHECK(boxes.Texts() == std::vector<std::string> { "Windows socket error: x (1), on API 'connect'" });
    // With Report::Now nothing may stay queued, or the same error would be shown again later.
    CHECK(loop.PendingCount() == 0);
}

TEST_CASE("a queued report tells when it was closed")
{
    TestLoop loop;
    BoxRecorder boxes;
    // -1 means not called yet. The callback stores the number of boxes so far, so 1 proves that it
    // ran after the box was recorded and not before.
    int closedAfter = -1;
    platform::QueueErrorReport("Asynchronous socket error 10061", [&] { closedAfter = int(boxes.boxes.size()); });
    CHECK(closedAfter == -1);
    loop.RunPending();
    CHECK(closedAfter == 1);
    CHECK(boxes.Texts() == std::vector<std::string> { "Asynchronous socket error 10061." });
}
