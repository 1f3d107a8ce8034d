// The Windows side of the install: the private package file and the installer's command line.

#include "app/updater/installer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace drovelith::updater {
namespace {

// Both calls pass the same bytes and file name, so the differing parent folders show that the
// folder is made anew for a call and not derived from its input.
TEST(WindowsInstall, SavesThePackageInANewFolderEachTime) {
  auto first = save_private_package("MZ installer bytes", "drovelith-setup.exe");
  ASSERT_TRUE(first) << first.error();
  auto second = save_private_package("MZ installer bytes", "drovelith-setup.exe");
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->parent_path(), second->parent_path());
  std::ifstream in(*first, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "MZ installer bytes");
  std::error_code ec;
  std::filesystem::remove_all(first->parent_path(), ec);
  std::filesystem::remove_all(second->parent_path(), ec);
}

TEST(WindowsInstall, InstallerStartsInPassiveMode) {
  // The path is wrapped in quotes and the switch stays outside them, so a path with spaces would
  // still reach the installer as one argument.
  EXPECT_EQ(installer_command_line(L"C:\\Temp\\drovelith-setup.exe", "passive"),
            L"\"C:\\Temp\\drovelith-setup.exe\" /passive");
}

TEST(WindowsInstall, AnInstallerThatCannotStartIsReportedAndTheProcessStays) {
  int exits = 0;
  // The callback stands in for leaving the process. It must not run when the start fails, or the
  // program would close with no installer to replace it.
  WindowsInstaller installer("passive", [&] { ++exits; });
  auto started = installer.install(std::filesystem::temp_directory_path() / "no-such-installer.exe");
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("cannot start the update installer: ")) << started.error();
  EXPECT_EQ(exits, 0);
}

}  // namespace
}  // namespace drovelith::updater
