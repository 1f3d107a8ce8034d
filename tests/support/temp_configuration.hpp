#pragma once
// TempConfiguration: a configuration of the test's own, for the suites of the settings, model
// and hotkey commands: LLMConfigManager over roaming and local application-data folders inside a
// fresh temporary folder (removed when it goes), with a fixed secrets key, so nothing of the
// user's configuration or environment is read or written.
//
// Not thread-safe to construct; the manager it holds is as thread-safe as any.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "app/settings/config_manager.hpp"
#include "platform/file_io.hpp"
#include "platform/sim/app_data_dir.hpp"
#include "platform/sim/temp_folder.hpp"

namespace drovelith::testing {

// The secrets key of the suites: the 32 bytes 00 01 ... 1f as 64 hexadecimal digits.
inline constexpr char kTestSecretsKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class TempConfiguration {
 public:
  TempConfiguration() : dirs_(tmp_.path() / "roaming", tmp_.path() / "local") {
    copilot::LLMConfigManager::Options o;
    o.dirs = &dirs_;
    o.secrets_key_hex = kTestSecretsKeyHex;
    auto m = copilot::LLMConfigManager::create(o);
    if (!m.ok()) throw std::runtime_error("the test configuration cannot be made: " + m.error().display_text());
    manager_ = *m;
  }
  TempConfiguration(const TempConfiguration&) = delete;
  TempConfiguration& operator=(const TempConfiguration&) = delete;

  const std::shared_ptr<copilot::LLMConfigManager>& manager() const { return manager_; }
  const std::filesystem::path& folder() const { return tmp_.path(); }
  std::filesystem::path settings_file() const { return manager_->config_dir() / "settings.json"; }

  // Writes settings.json whole; false when it cannot be written.
  bool put_settings(std::string_view text) const {
    std::filesystem::create_directories(manager_->config_dir());
    return platform::write_file_atomically(settings_file(), text).ok();
  }

 private:
  platform::TempFolder tmp_;
  platform::SimAppDataDirs dirs_;
  std::shared_ptr<copilot::LLMConfigManager> manager_;
};

}  // namespace drovelith::testing
