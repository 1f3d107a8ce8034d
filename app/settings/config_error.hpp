#pragma once
// ConfigError: the error of the settings and model configuration. Each variant carries the cause
// as text and has a Chinese display text (a fixed prefix followed by the cause), which is what the
// pages see when a command fails.
//
// Thread-safety: a plain value.

#include <string>
#include <system_error>

#include "drovelith/support/json_reader.hpp"

namespace drovelith::copilot {

struct ConfigError {
  enum class Kind {
    FileSystem,     // an input/output failure; `detail` is the system's error text
    Format,         // malformed JSON; `detail` is the reader's message with its position
    ModelNotFound,  // `detail` is the model id that was asked for
    NoAppDataDir,   // no roaming application-data folder; `detail` is empty
    Encryption,     // the key file, the key setting or an entry could not be used; `detail` says why
  };

  Kind kind = Kind::FileSystem;
  std::string detail;

  static ConfigError file_system(std::string text) { return {Kind::FileSystem, std::move(text)}; }
  static ConfigError file_system(const std::error_code& ec) { return {Kind::FileSystem, ec.message()}; }
  static ConfigError format(const json::Error& e) { return {Kind::Format, e.text()}; }
  static ConfigError model_not_found(std::string id) { return {Kind::ModelNotFound, std::move(id)}; }
  static ConfigError no_app_data_dir() { return {Kind::NoAppDataDir, {}}; }
  static ConfigError encryption(std::string text) { return {Kind::Encryption, std::move(text)}; }

  // "文件系统错误: …", "配置格式错误: …", "模型未找到: …", "无法获取应用数据目录", "加密错误: …".
  std::string display_text() const;
};

}  // namespace drovelith::copilot
