#pragma once
// Diagnostic lines on standard error from any thread, above all from coroutines on the runtime:
// the lines are written by a thread of their own, so that a reader that is slow to drain the pipe
// (or a parent that never reads it) holds up that thread alone, never a runtime thread. Lines
// wait in order; beyond kMaxWaitingStderrBytes waiting a line is dropped rather than the process
// growing without bound, as is a line still waiting when the process ends.
//
// Thread-safety: callable from any thread at any time.

#include <cstddef>
#include <string_view>

namespace drovelith {

inline constexpr std::size_t kMaxWaitingStderrBytes = 1024 * 1024;

// Queues `line` and a line break for standard error; never waits for the write.
void write_stderr_line(std::string_view line);

}  // namespace drovelith
