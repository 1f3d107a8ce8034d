/*
 * Builds the Windows installer's command line; an install mode other than the two compared, even a
 * misspelt one, adds no switch.
 */
#include "app/updater/installer.hpp"

namespace drovelith::updater {

std::wstring installer_command_line(const std::filesystem::path& program, std::string_view install_mode) {
  std::wstring line = L"\"" + program.wstring() + L"\"";
  if (install_mode == "passive") {
    line += L" /passive";
  } else if (install_mode == "quiet") {
    line += L" /quiet";
  }
  return line;
}

}  // namespace drovelith::updater
