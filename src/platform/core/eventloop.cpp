/*
 * Forwards posted tasks to the one registered loop, held as a plain pointer that this code never
 * deletes.
 */
#include "platform/core/eventloop.h"

#include <cstdio>

namespace platform {
namespace {

EventLoop* g_loop = nullptr;

} // namespace

void SetEventLoop(EventLoop* loop) { g_loop = loop; }

void Post(std::function<void()> task)
{
    if (!g_loop) {
        std::fputs("warning: a task posted without an event loop is dropped\n", stderr);
        return;
    }
    g_loop->Post(std::move(task));
}

} // namespace platform
