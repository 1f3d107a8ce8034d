#pragma once
// WaitError: why an asynchronous wait of one of the support primitives (AsyncMutex, RwLock,
// BoundedQueue, Broadcast, Oneshot, CancellationToken) ended without what it waited for.
//
// The primitives report failures as values, never as exceptions: every wait completes with a
// Result whose error side is a WaitError (or a small struct that carries one).
//
// Composing waits: prefer a primitive's own timed form (async_lock_for, async_receive_for) to
// `wait || timer`. The `||` operator drops the result of the branch that finished second, so an
// item that arrives just as the timer fires would be lost; the timed forms decide that race under
// the primitive's lock. When `||` is used anyway on an io_context run by several threads, run the
// coroutine on a strand: the operator cancels the losing branch from the thread where the winner
// completed, and Asio requires that to be serialized with the loser's own completion.

#include <string_view>

namespace drovelith {

enum class WaitError : unsigned char {
  aborted,      // the wait was cancelled through its Asio cancellation slot
  timed_out,    // the time limit of a timed wait passed first
  closed,       // the other side is gone or the channel was closed (and, for receives, drained)
  would_block,  // a try_ operation found no room, no item, or the lock taken
  lagged,       // a broadcast receiver fell behind and missed messages
};

// A short English description: "operation aborted", "timed out", "channel closed",
// "would block", "lagged".
std::string_view wait_error_text(WaitError e);

}  // namespace drovelith
