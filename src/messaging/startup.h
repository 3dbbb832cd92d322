// The window's creation and closing steps, in order.
#pragma once

#include <functional>

class MessagingView;
class NumberBook;

// The window's creation steps, in order. An error is reported at once (the
// window is not shown yet); a number file that cannot be read does not stop
// the later steps.
void RunFormCreate(NumberBook& numbers, MessagingView& view, const std::function<void()>& startConnection);

// Closing the window: the farewell box, before it closes.
void RunFormClose();
