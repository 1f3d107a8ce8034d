#pragma once
// The editor pipe on the platform the program runs on.
//
// Linux: the pipe name names a Unix-domain stream socket in the user's runtime folder, which is
// $XDG_RUNTIME_DIR when that is an absolute path, else /tmp/drovelith-<uid>. The folder is
// created with mode 0700 when missing and refused when it is not a directory of the effective
// user with no group or other access; the socket gets mode 0600. A lock file beside the socket
// (<name>.lock) is held while the listener lives, so a second listener is refused while the first
// lives; a socket file that still answers a connect is also treated as a live owner, and one
// that refuses connections is stale and is replaced. A client of another user, should one get
// through the folder's mode, is closed as soon as it is accepted (its SO_PEERCRED uid) and the
// accept goes on waiting.
//
// Windows: the named pipe "\\.\pipe\<name>" with a security descriptor for the user's account;
// windows_pipe.hpp gives its settings.
//
// Thread-safety: every function may be called from any thread.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "drovelith/ipc/io_error.hpp"
#include "drovelith/ipc/pipe_listener.hpp"
#include "drovelith/ipc/pipe_security.hpp"
#include "drovelith/ipc/pipe_stream.hpp"
#include "drovelith/support/result.hpp"
#include "drovelith/support/steady_clock.hpp"

namespace drovelith::ipc {

struct PipeOptions {
  // Runs the listener's and the connections' I/O. Its execution context must outlive every
  // listener and connection made with these options.
  boost::asio::any_io_executor executor;
  // Measures the connections' deadlines; must outlive every listener and connection made.
  const SteadyClock* clock = &system_steady_clock();
};

// The OS address of `pipe_name` as this platform reaches it: on Linux the socket's path (from
// the environment, see above), on Windows the pipe's full path. No file is touched.
// REQUIRES: validate_pipe_name(pipe_name) succeeds.
std::string pipe_os_address(std::string_view pipe_name);

// The platform's access rule source: on Linux the folder and socket modes, on Windows the
// security descriptor for the current user's account.
std::unique_ptr<SecurityDescriptorSource> make_platform_security_source();

// The platform's binder.
std::unique_ptr<PipeBinder> make_platform_pipe_binder(const PipeOptions& options);

// A SecurePipeListener over the platform's binder and security source.
std::unique_ptr<PipeListener> make_pipe_listener(const PipeOptions& options);

// Connects to the listener of `pipe_name`, as the editor plug-in does. Does not wait for a
// listener to appear: with none there it fails (on Linux NotFound or ConnectionRefused, on
// Windows NotFound).
Result<std::shared_ptr<PipeConnection>, IoError> connect_pipe(const PipeOptions& options, std::string_view pipe_name);

}  // namespace drovelith::ipc
