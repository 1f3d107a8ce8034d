#pragma once
// The particulars of the editor pipe on Windows (the general interface is pipe_platform.hpp).
//
// The pipe "\\.\pipe\<name>" is created duplex, overlapped, as a byte stream (byte type, byte
// read mode, blocking mode), with remote clients rejected, an unlimited number of instances and
// 512-byte buffers; its first instance carries the first-instance flag, so a name that another
// process already owns is refused. One instance always waits for the next client: the next one
// is created as soon as a client connects, so the name stays ours from start() until stop().
//
// Who may open the pipe is decided by its security descriptor, built from the SDDL text
// "D:P(A;;GA;;;<SID>)": full access for the account that runs the program and for no one else
// (a protected DACL, so nothing is inherited). If it cannot be built, nothing is created (see
// SecurePipeListener): a pipe with the system's default access is never a fallback.
//
// Thread-safety: every function may be called from any thread; a built WindowsPipeSecurity is
// immutable.
#if defined(_WIN32)

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drovelith/ipc/io_error.hpp"
#include "drovelith/ipc/pipe_security.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::ipc {

// The size of the pipe's input and output buffers; a sizing hint, frames of any length pass.
inline constexpr std::uint32_t kPipeBufferBytes = 512;

// A self-relative security descriptor, copied out of the system's buffer.
class WindowsPipeSecurity final : public PipeSecurity {
 public:
  explicit WindowsPipeSecurity(std::vector<std::uint8_t> descriptor) : descriptor_(std::move(descriptor)) {}
  // The SECURITY_DESCRIPTOR, valid while this object lives.
  const void* descriptor() const { return descriptor_.data(); }
  const std::vector<std::uint8_t>& bytes() const { return descriptor_; }

 private:
  std::vector<std::uint8_t> descriptor_;
};

// The SDDL text that gives the account `sid` ("S-1-5-21-...") full access and no one else any.
std::wstring pipe_sddl_for_account(std::wstring_view sid);

// The security identifier of the account that runs this process, as text, or the OS error of the
// token lookup.
Result<std::wstring, IoError> current_user_sid();

// Converts `sddl` (SDDL revision 1) with ConvertStringSecurityDescriptorToSecurityDescriptorW; a
// text the system refuses gives its OS error.
Result<std::unique_ptr<PipeSecurity>, IoError> pipe_security_from_sddl(std::wstring_view sddl);

// A source that converts the fixed text `sddl` on every build(); for tests.
std::unique_ptr<SecurityDescriptorSource> make_sddl_security_source(std::wstring sddl);

}  // namespace drovelith::ipc

#endif  // _WIN32
