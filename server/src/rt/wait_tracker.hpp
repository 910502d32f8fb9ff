#pragma once

namespace boost::asio {
class execution_context;
}  // namespace boost::asio

// The end of a runtime's waits, between rt's runtime and its locks (sync.cpp).
namespace velk::rt::detail {

// Ends every wait of a task of `context` in an rt lock or channel: the task's frame is handed to
// `context` for destruction, its place in the queue is given up, and a grant or wake-up that
// reaches it from now on is handed on to the next waiter (permits) or dropped, never posted. For
// a context that no thread runs any more; also done when the context is destroyed.
void close_waits(boost::asio::execution_context& context) noexcept;

}  // namespace velk::rt::detail
