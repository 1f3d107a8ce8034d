#pragma once
// Whole-file reads and writes with the guarantee that a reader never sees half a file.
//
// `write_file_atomically` writes the new contents to a fresh temporary file in the target's own
// folder, flushes it to the disk, and renames it over the target. A crash or a kill at any moment
// leaves the target either with its old contents or with the new ones; at worst a stray temporary
// file (named "." + target name + ".tmp-" + a unique suffix) is left beside it.
//
// These functions do not serialise writers of the same file: two concurrent writers both succeed
// and the later rename wins. Callers that read, change and rewrite a file hold their own lock.
//
// Thread-safety: the functions touch only their arguments and the file system; safe from any thread.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "drovelith/support/result.hpp"

namespace drovelith::platform {

struct AtomicWriteOptions {
  // Permission bits of the new file on POSIX systems, before the process umask; ignored on Windows.
  unsigned mode = 0666;
  // Test seam: called once the temporary file is written, flushed and closed, right before it is
  // renamed over the target. Empty in production.
  std::function<void(const std::filesystem::path& temp_file)> before_rename;
};

// A temporary name of the caller's own beside `file`: "." + its name + "." + `tag` + "-" + the
// process id, a counter and 8 random hexadecimal digits. Concurrent writers, in this process or
// another, never share one, so none removes or renames another's temporary file.
std::filesystem::path unique_temp_name(const std::filesystem::path& file, std::string_view tag);

// Reads all bytes of `file`. A missing file, a folder in its place or any read failure gives the
// system's error.
Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& file);

// Replaces the contents of `file` by `bytes` as described above.
// REQUIRES: the folder of `file` exists.
// On failure `file` is untouched and the temporary file has been removed.
Result<void, std::error_code> write_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                                                    const AtomicWriteOptions& options = {});

// Appends `bytes` at the end of `file` in one write, creating it when missing for this user alone
// (mode 0600 on Linux, also when an older file had another; on Windows the folder's access list).
// For logs that only ever grow: a crash may leave the last line cut, never an earlier one.
std::error_code append_to_private_file(const std::filesystem::path& file, std::string_view bytes);

// Creates `folder` and its missing parents for this user alone: every folder this call creates
// gets mode 0700 on Linux (the system's default on Windows); folders that exist are left as they
// are. Gives the system's error, or an empty error code.
std::error_code create_private_folders(const std::filesystem::path& folder);

}  // namespace drovelith::platform
