#pragma once
// TempEnvironment: a fresh temporary folder, and environment variables (XDG_CONFIG_HOME,
// XDG_DATA_HOME, XDG_RUNTIME_DIR, DROVELITH_SECRETS_KEY, ...) set for the test's lifetime. The
// variables are put back as they were, and the folder removed, when it goes, so that a suite that
// points the program's folders somewhere private leaves no trace for the next one.
//
// Not thread-safe: the environment is process-wide, so set it before starting threads that read
// it. On Windows the variables change for this process and the children it starts.

#include <stdlib.h>

#include <chrono>
#include <cstdint>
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
#ifdef _WIN32
    // No mkdtemp: a random suffix, and create_directory, which fails on a name already taken.
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                         reinterpret_cast<std::uintptr_t>(this);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string suffix;
      for (int i = 0; i < 6; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        suffix.push_back(kDigits[(seed >> 33) % 36]);
      }
      auto candidate = std::filesystem::temp_directory_path() / (prefix + "-" + suffix);
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) {
        root_ = candidate;
        return;
      }
    }
    throw std::runtime_error("no temporary folder could be made");
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
#endif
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
    put(name, value.c_str());
  }
  void unset(const char* name) {
    remember(name);
    put(name, nullptr);
  }

  // Puts every variable set or unset here back as it was; later changes are remembered afresh.
  void restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      put(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    }
    saved_.clear();
  }

 private:
  // Sets `name` to `value`, or removes it when `value` is null.
  static void put(const char* name, const char* value) {
#ifdef _WIN32
    // An empty value removes the variable on Windows; the C runtime passes it on to the system's
    // copy, which the children inherit.
    ::_putenv_s(name, value ? value : "");
#else
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
#endif
  }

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
