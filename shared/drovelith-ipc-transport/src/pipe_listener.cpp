#include "drovelith/ipc/pipe_listener.hpp"

#include <cassert>
#include <utility>

#include "drovelith/ipc/pipe_name.hpp"

namespace drovelith::ipc {

namespace asio = boost::asio;

ListenerError ListenerError::invalid_name(std::string name_error) {
  return ListenerError(Kind::InvalidName, std::move(name_error), std::nullopt);
}
ListenerError ListenerError::security_unavailable(IoError error) {
  return ListenerError(Kind::SecurityUnavailable, {}, std::move(error));
}
ListenerError ListenerError::create_failed(IoError error) {
  return ListenerError(Kind::CreateFailed, {}, std::move(error));
}
ListenerError ListenerError::not_started() { return ListenerError(Kind::NotStarted, {}, std::nullopt); }
ListenerError ListenerError::accept_failed(IoError error) {
  return ListenerError(Kind::AcceptFailed, {}, std::move(error));
}

const IoError& ListenerError::io_error() const {
  assert(error_);
  return *error_;
}

std::string ListenerError::message() const {
  switch (kind_) {
    case Kind::InvalidName: return "Invalid name: " + detail_;
    case Kind::SecurityUnavailable:
      return "Failed to create listener: the pipe's security descriptor could not be built: " + error_->message();
    case Kind::CreateFailed: return "Failed to create listener: " + error_->message();
    case Kind::NotStarted: return "Listener not started";
    case Kind::AcceptFailed: return "Accept failed: " + error_->message();
  }
  return "Listener not started";
}

SecurePipeListener::SecurePipeListener(std::unique_ptr<PipeBinder> binder,
                                       std::unique_ptr<SecurityDescriptorSource> security)
    : binder_(std::move(binder)), security_(std::move(security)) {
  assert(binder_ && security_);
}

SecurePipeListener::~SecurePipeListener() { stop(); }

Result<void, ListenerError> SecurePipeListener::start(std::string_view pipe_name) {
  std::lock_guard lk(mu_);
  if (bound_) return {};
  if (auto valid = validate_pipe_name(pipe_name); !valid) {
    return Err{ListenerError::invalid_name(std::move(valid).error())};
  }
  // The access rule comes before the OS listener: without it the listener would get the
  // system's default access, so its failure ends the start here.
  auto security = security_->build();
  if (!security) return Err{ListenerError::security_unavailable(std::move(security).error())};
  auto bound = binder_->bind(pipe_name, **security);
  if (!bound) return Err{ListenerError::create_failed(std::move(bound).error())};
  bound_ = std::move(*bound);
  return {};
}

asio::awaitable<Result<std::shared_ptr<PipeConnection>, ListenerError>> SecurePipeListener::accept() {
  std::shared_ptr<BoundPipe> bound;
  {
    std::lock_guard lk(mu_);
    bound = bound_;
  }
  if (!bound) co_return Err{ListenerError::not_started()};
  auto conn = co_await bound->accept();
  if (!conn) co_return Err{ListenerError::accept_failed(std::move(conn).error())};
  co_return std::move(*conn);
}

void SecurePipeListener::stop() {
  // Closed under the lock, so that a start() after stop() always finds the name free.
  std::lock_guard lk(mu_);
  if (!bound_) return;
  bound_->close();
  bound_.reset();
}

bool SecurePipeListener::is_started() const {
  std::lock_guard lk(mu_);
  return bound_ != nullptr;
}

}  // namespace drovelith::ipc
