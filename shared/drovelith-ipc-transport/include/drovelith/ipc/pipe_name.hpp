#pragma once
// The name of the editor pipe and the texts built from it.
//
// The program and the editor plug-in meet at a pipe name (kBridgePipeName). On Windows the name
// becomes the named pipe "\\.\pipe\<name>"; on Linux it names a Unix-domain socket in the user's
// runtime folder (see pipe_platform.hpp). Whatever the platform, the texts the pages show use the
// Windows form, so pipe_full_path() gives that form everywhere.
//
// Pure functions; safe to call from any thread.

#include <string>
#include <string_view>

#include "drovelith/support/result.hpp"

namespace drovelith::ipc {

// The pipe the editor plug-in connects to.
inline constexpr std::string_view kBridgePipeName = "drovelith_bridge";

// What the Windows pipe path puts in front of the name: \\.\pipe\ (9 characters).
inline constexpr std::string_view kPipePathPrefix = "\\\\.\\pipe\\";

// The longest name: a Windows pipe path holds at most 256 characters, prefix included.
inline constexpr std::size_t kMaxPipeNameLength = 256 - kPipePathPrefix.size();

// "\\.\pipe\" followed by `pipe_name`, the full path as the pages show it.
std::string pipe_full_path(std::string_view pipe_name);

// Checks that `pipe_name` can name a pipe on every platform: not empty, at most
// kMaxPipeNameLength bytes, no path separator ('\' or '/'), no control character, and not "." or
// "..". The error is a short English text, such as "name contains a path separator".
Result<void, std::string> validate_pipe_name(std::string_view pipe_name);

}  // namespace drovelith::ipc
