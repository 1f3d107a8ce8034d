#pragma once
// Small files that only the current user can read back, for key material.
//
// On Linux the file is a plain file of mode 0600 in a folder of mode 0700 (folders created here get
// 0700); on Windows its contents are sealed with the Data Protection API for the current user, so
// that a copy of the file is useless to another account or machine.
//
// Creation is exclusive and atomic: the contents are written to a temporary file first and then
// linked into place only if no file of that name exists, so two processes that race to create the
// file agree on one contents, and a crash never leaves a half-written file under the final name.
//
// Error texts name the file and the system's reason; they never contain the file's contents.
//
// Thread-safety: safe from any thread; the file system arbitrates between concurrent creators.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drovelith/support/result.hpp"

namespace drovelith::platform {

// The contents of `file`, nothing when no such file exists, or an error text (unreadable file,
// not a regular file, contents that cannot be unsealed).
Result<std::optional<std::string>, std::string> read_protected_file(const std::filesystem::path& file);

// Creates `file` (and its missing folders) holding `contents`, unless a file of that name already
// exists. Gives true when this call created it, false when it existed (its contents untouched).
Result<bool, std::string> create_protected_file(const std::filesystem::path& file, std::string_view contents);

}  // namespace drovelith::platform
