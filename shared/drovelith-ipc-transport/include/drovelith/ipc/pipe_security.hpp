#pragma once
// PipeSecurity: the access rule a pipe listener is created with, so that only the user who runs
// the program can connect: on Windows a security descriptor built from an SDDL text that names
// the user's account, on Linux the modes of the runtime folder and of the socket.
//
// A SecurityDescriptorSource builds that rule afresh for each listener. When it cannot, the
// listener is not created at all: a pipe with the system's default access would let other
// accounts talk to the editor bridge, so that is never a fallback (see SecurePipeListener).
//
// Thread-safety: a source may be called from any thread; a built PipeSecurity is immutable.

#include <memory>

#include "drovelith/ipc/io_error.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::ipc {

// A platform's access rule; each platform's binder knows its own concrete type.
class PipeSecurity {
 public:
  virtual ~PipeSecurity() = default;
};

class SecurityDescriptorSource {
 public:
  virtual ~SecurityDescriptorSource() = default;

  // The rule for a new listener, or why it cannot be built (the OS error of the conversion).
  virtual Result<std::unique_ptr<PipeSecurity>, IoError> build() const = 0;
};

}  // namespace drovelith::ipc
