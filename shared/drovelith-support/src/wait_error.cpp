#include "drovelith/support/wait_error.hpp"

namespace drovelith {

std::string_view wait_error_text(WaitError e) {
  switch (e) {
    case WaitError::aborted: return "operation aborted";
    case WaitError::timed_out: return "timed out";
    case WaitError::closed: return "channel closed";
    case WaitError::would_block: return "would block";
    case WaitError::lagged: return "lagged";
  }
  return "unknown wait error";
}

}  // namespace drovelith
