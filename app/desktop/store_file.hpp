#pragma once
// Key-value store files: one JSON object per file in the application-data folder (for example
// "floatingball.json"), each loaded once per process and shared by every later open.
//
// A missing file starts empty. A file that does not parse as a JSON object also starts empty, but
// it is not overwritten: the first save moves it aside as "<name>.corrupt-<unix ms>" (as the
// settings file is) and only then writes, so the user's old file survives for inspection. Saves
// write the whole object atomically (a reader sees the old file or the new one, never half), and
// two saves never interleave: each writes the values as they were when it took the save lock.
//
// Thread-safety: every member may be called from any thread.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/plugins.hpp"

namespace drovelith::app {

class JsonStoreFiles final : public shell::StoreFiles {
 public:
  // Stores live in `folder` (created on the first save); none: every open fails, as on a system
  // that names no application-data folder.
  explicit JsonStoreFiles(std::optional<std::filesystem::path> folder);

  // `name` is a plain file name; a name with a folder part, "." or ".." is refused.
  Result<std::shared_ptr<shell::KeyValueStore>, std::string> open(std::string_view name) override;

 private:
  const std::optional<std::filesystem::path> folder_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<shell::KeyValueStore>, std::less<>> stores_;  // guarded by mu_
};

}  // namespace drovelith::app
