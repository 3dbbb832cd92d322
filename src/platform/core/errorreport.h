// The standard error report: how an error escaping an event handler is shown.
#pragma once

#include <functional>
#include <string>

// The standard error report: an error escaping an event handler is shown in a
// stop box once the handler has unwound, and the run goes on. A backend runs
// every event handler through RunHandler.
namespace platform {

// Runs one event handler. Returns false when it raised; the report is then
// queued to the event loop, or shown at once where no loop runs the handler
// (the window's creation, before it is shown).
enum class Report { Queued, Now };
bool RunHandler(const std::function<void()>& handler, Report when = Report::Queued);

// Queues the report of a UTF-8 message; `closed` runs once the user has
// closed it.
void QueueErrorReport(const std::string& message, std::function<void()> closed = {});

// "." is appended unless the last character is "." or sorts below it.
std::string WithFullStop(const std::string& message);

} // namespace platform
