/*
 * Builds an error's display text by choosing a prefix for its kind and appending the cause
 * unchanged.
 */
#include "app/settings/config_error.hpp"

namespace drovelith::copilot {

std::string ConfigError::display_text() const {
  switch (kind) {
    case Kind::FileSystem: return "文件系统错误: " + detail;
    case Kind::Format: return "配置格式错误: " + detail;
    case Kind::ModelNotFound: return "模型未找到: " + detail;
    case Kind::NoAppDataDir: return "无法获取应用数据目录";
    case Kind::Encryption: return "加密错误: " + detail;
  }
  // Reached only if `kind` holds a value outside its enumerators.
  return detail;
}

}  // namespace drovelith::copilot
