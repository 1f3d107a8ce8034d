#pragma once
// TempEnvironment: a fresh temporary folder, and environment variables (XDG_CONFIG_HOME,
// XDG_DATA_HOME, XDG_RUNTIME_DIR, DROVELITH_SECRETS_KEY, ...) set for the test's lifetime. The
// variables are put back as they were, and the folder removed, when it goes, so that a suite that
// points the program's folders somewhere private leaves no trace for the next one.
//
// POSIX only (mkdtemp, setenv). Not thread-safe: the environment is process-wide, so set it before
// starting threads that read it.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace drovelith::testing {

class TempEnvironment {
 public:
  // The folder is <temp>/<prefix>-XXXXXX.
  explicit TempEnvironment(const std::string& prefix = "drovelith-env") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  ~TempEnvironment() {
    restore();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempEnvironment(const TempEnvironment&) = delete;
  TempEnvironment& operator=(const TempEnvironment&) = delete;

  const std::filesystem::path& root() const { return root_; }

  void set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }

  // Puts every variable set or unset here back as it was; later changes are remembered afresh.
  void restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
    saved_.clear();
  }

 private:
  // Only the value from before the first change counts.
  void remember(const char* name) {
    for (const auto& s : saved_) {
      if (s.first == name) return;
    }
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }

  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace drovelith::testing
