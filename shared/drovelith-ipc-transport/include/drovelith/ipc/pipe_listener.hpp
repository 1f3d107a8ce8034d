#pragma once
// PipeListener: the server end of the editor pipe. start() creates the listener under a pipe
// name, accept() waits for one client and hands over its connection, stop() removes the
// listener. The program runs one listener and serves one client at a time.
//
// SecurePipeListener is the one implementation for every platform; what differs per platform
// sits behind two small interfaces: PipeBinder creates the OS listener (Windows named pipe,
// Linux Unix-domain socket) and SecurityDescriptorSource builds the access rule it is created
// with. SecurePipeListener holds the rules the platforms share: the name is checked first, the
// access rule is built next and a failure there fails the start (never a listener with default
// access), and only then is the OS listener created.
//
// Failures are ListenerError values whose message() is the text the bridge reports:
//   "Invalid name: " + the name error          start(), a name validate_pipe_name() refuses
//   "Failed to create listener: " + text       start(), the access rule or the OS listener failed
//   "Listener not started"                     accept() without a listener
//   "Accept failed: " + text                   accept(), the OS accept failed or stop() ended it
//
// Thread-safety: start, accept, stop and is_started may be called from any thread. At most one
// accept may be in progress at a time.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "drovelith/ipc/io_error.hpp"
#include "drovelith/ipc/pipe_security.hpp"
#include "drovelith/ipc/pipe_stream.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::ipc {

class ListenerError {
 public:
  enum class Kind {
    InvalidName,          // the name is not a valid pipe name
    SecurityUnavailable,  // the access rule could not be built; nothing was created
    CreateFailed,         // the OS refused to create the listener (name taken, folder unsafe, ...)
    NotStarted,           // accept() while no listener exists
    AcceptFailed,         // the OS accept failed, or stop() ended the wait
  };

  static ListenerError invalid_name(std::string name_error);
  static ListenerError security_unavailable(IoError error);
  static ListenerError create_failed(IoError error);
  static ListenerError not_started();
  static ListenerError accept_failed(IoError error);

  Kind kind() const { return kind_; }
  // The OS or stream error behind SecurityUnavailable, CreateFailed and AcceptFailed.
  // REQUIRES: one of those kinds.
  const IoError& io_error() const;

  // The text the bridge reports, listed in the file comment.
  std::string message() const;

  bool operator==(const ListenerError&) const = default;

 private:
  ListenerError(Kind kind, std::string detail, std::optional<IoError> error)
      : kind_(kind), detail_(std::move(detail)), error_(std::move(error)) {}

  Kind kind_;
  std::string detail_;            // InvalidName: the name error
  std::optional<IoError> error_;  // the kinds that carry one
};

class PipeListener {
 public:
  virtual ~PipeListener() = default;

  // Creates the listener under `pipe_name` unless one exists; with one in place nothing happens
  // and the result is success (whatever the name).
  virtual Result<void, ListenerError> start(std::string_view pipe_name) = 0;

  // Waits, without a time limit, for one client and returns its connection.
  // REQUIRES: no other accept in progress.
  virtual boost::asio::awaitable<Result<std::shared_ptr<PipeConnection>, ListenerError>> accept() = 0;

  // Removes the listener; an accept in progress ends with AcceptFailed. Connections already
  // handed out stay open. Idempotent.
  virtual void stop() = 0;

  virtual bool is_started() const = 0;
};

// One listener created by the OS, as a PipeBinder returns it.
class BoundPipe {
 public:
  virtual ~BoundPipe() = default;
  // Waits for a client the platform accepts and returns its connection.
  virtual boost::asio::awaitable<Result<std::shared_ptr<PipeConnection>, IoError>> accept() = 0;
  // Releases the name at once, so that a new listener may take it; an accept in progress ends
  // with an error. Idempotent.
  virtual void close() = 0;
};

class PipeBinder {
 public:
  virtual ~PipeBinder() = default;
  // Creates the OS listener for `pipe_name` with `security`, the rule from the platform's own
  // SecurityDescriptorSource. REQUIRES: validate_pipe_name(pipe_name) succeeds.
  virtual Result<std::shared_ptr<BoundPipe>, IoError> bind(std::string_view pipe_name,
                                                           const PipeSecurity& security) = 0;
};

class SecurePipeListener final : public PipeListener {
 public:
  SecurePipeListener(std::unique_ptr<PipeBinder> binder, std::unique_ptr<SecurityDescriptorSource> security);
  ~SecurePipeListener() override;
  SecurePipeListener(const SecurePipeListener&) = delete;
  SecurePipeListener& operator=(const SecurePipeListener&) = delete;

  Result<void, ListenerError> start(std::string_view pipe_name) override;
  boost::asio::awaitable<Result<std::shared_ptr<PipeConnection>, ListenerError>> accept() override;
  void stop() override;
  bool is_started() const override;

 private:
  const std::unique_ptr<PipeBinder> binder_;
  const std::unique_ptr<SecurityDescriptorSource> security_;
  mutable std::mutex mu_;
  std::shared_ptr<BoundPipe> bound_;  // guarded by mu_; empty while not started
};

}  // namespace drovelith::ipc
