#pragma once
// Handoff: how a primitive passes what it was given to a coroutine waiting for it.
//  queued   the wait's completion is submitted to its executor and runs once the giving code
//           has gone on or suspended. The default everywhere.
//  at_once  the wait's completion runs inside the giving call when its executor allows that:
//           the calling thread runs that executor's context and, for a strand, no other thread
//           holds the strand. Otherwise as queued. For a hot path where the woken coroutine is
//           what runs next anyway, so that the hand-off costs no trip through the scheduler. The
//           caller holds no lock the woken coroutine may take, and lets it run, up to its next
//           suspension, before the call returns.

namespace drovelith {

enum class Handoff : unsigned char { queued, at_once };

}  // namespace drovelith
