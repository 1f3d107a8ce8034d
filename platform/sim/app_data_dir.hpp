#pragma once
// Application-data folders fixed by the test, for example inside a temporary folder. Either folder
// may be left empty to stand for a system that cannot name it.
//
// Thread-safety: immutable after construction.

#include <filesystem>
#include <optional>
#include <utility>

#include "platform/app_data_dir.hpp"

namespace drovelith::platform {

class SimAppDataDirs final : public AppDataDirs {
 public:
  SimAppDataDirs(std::optional<std::filesystem::path> roaming, std::optional<std::filesystem::path> local)
      : roaming_(std::move(roaming)), local_(std::move(local)) {}

  std::optional<std::filesystem::path> roaming_dir() const override { return roaming_; }
  std::optional<std::filesystem::path> local_data_dir() const override { return local_; }

 private:
  std::optional<std::filesystem::path> roaming_;
  std::optional<std::filesystem::path> local_;
};

}  // namespace drovelith::platform
