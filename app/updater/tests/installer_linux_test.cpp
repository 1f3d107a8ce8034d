// The Linux install: the verified package saved in a private folder, then unpacked beside a test
// program folder and swapped in with one rename, leaving nothing behind; a package that does not
// unpack leaves the program as it was.

#include "app/updater/installer.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/updater/tests/signing.hpp"

namespace drovelith::updater {
namespace {

using testing::quoted;
using testing::read_whole_file;

std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class FolderSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(program_ / "bin");
    std::ofstream(program_ / "VERSION") << "0.1.0";
    std::ofstream(program_ / std::string(kProgramFolderMarker));
    std::ofstream(program_ / "bin" / "old-only") << "old";
  }
  // A gzip tar archive of a new program folder, saved as the updater saves packages.
  std::filesystem::path package(bool marked = true) {
    const auto src = temp_.path() / "src";
    std::filesystem::remove_all(src);
    std::filesystem::create_directories(src / "bin");
    std::ofstream(src / "VERSION") << "0.2.0";
    if (marked) std::ofstream(src / std::string(kProgramFolderMarker));
    std::ofstream(src / "bin" / "drovelith") << "#!/bin/sh\n";
    std::filesystem::permissions(src / "bin" / "drovelith", std::filesystem::perms(0755));
    const auto archive = temp_.path() / "new.tar.gz";
    EXPECT_EQ(std::system(("tar -czf " + quoted(archive) + " -C " + quoted(src) + " .").c_str()), 0);
    auto saved = save_private_package(read_whole_file(archive), "update.tar.gz", downloads_);
    EXPECT_TRUE(saved) << saved.error();
    return *saved;
  }

  platform::TempFolder temp_;
  std::filesystem::path root_ = temp_.path() / "opt";
  std::filesystem::path program_ = root_ / "drovelith";
  std::filesystem::path downloads_ = [this] {
    std::filesystem::create_directories(temp_.path() / "downloads");
    return temp_.path() / "downloads";
  }();
  int restarts_ = 0;
  FolderSwapInstaller installer_{program_, [this] { ++restarts_; }};
};

TEST_F(FolderSwap, SavedPackageIsPrivate) {
  auto saved = save_private_package("bytes", "update.tar.gz", downloads_);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_whole_file(*saved), "bytes");
  EXPECT_EQ(mode_of(*saved), 0600u);
  EXPECT_EQ(mode_of(saved->parent_path()), 0700u);
  auto other = save_private_package("bytes", "update.tar.gz", downloads_);
  ASSERT_TRUE(other);
  EXPECT_NE(other->parent_path(), saved->parent_path());
}

TEST_F(FolderSwap, SwapsTheProgramFolderAndRestarts) {
  auto pkg = package();
  auto done = installer_.install(pkg);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_whole_file(program_ / "VERSION"), "0.2.0");
  EXPECT_FALSE(std::filesystem::exists(program_ / "bin" / "old-only"));
  EXPECT_EQ(mode_of(program_ / "bin" / "drovelith") & 0100, 0100u);
  EXPECT_EQ(entries(root_), std::vector<std::string>{"drovelith"});  // no staging or old folder left
  EXPECT_FALSE(std::filesystem::exists(pkg.parent_path()));
  EXPECT_EQ(restarts_, 1);
}

TEST_F(FolderSwap, PackageThatDoesNotUnpackLeavesTheProgramAlone) {
  auto broken = save_private_package("not an archive", "update.tar.gz", downloads_);
  ASSERT_TRUE(broken);
  auto done = installer_.install(*broken);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "tar could not unpack the update package");
  EXPECT_EQ(read_whole_file(program_ / "VERSION"), "0.1.0");
  EXPECT_EQ(entries(root_), std::vector<std::string>{"drovelith"});
  EXPECT_TRUE(std::filesystem::is_empty(downloads_));  // the failed download's folder is gone too
  EXPECT_EQ(restarts_, 0);

  FolderSwapInstaller nowhere(temp_.path() / "missing", {});
  auto missing = nowhere.install(package());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the program folder does not exist");
}

// The swap takes the whole folder: a program run from a folder no package made (/usr/bin, a build
// tree) is never swapped, and neither is a package that is not a program folder.
TEST_F(FolderSwap, OnlyMarkedFoldersAreSwapped) {
  auto unmarked_package = installer_.install(package(false));
  ASSERT_FALSE(unmarked_package);
  EXPECT_EQ(unmarked_package.error(), "the update package holds no program folder (no .drovelith-program)");
  EXPECT_EQ(read_whole_file(program_ / "VERSION"), "0.1.0");
  EXPECT_EQ(entries(root_), std::vector<std::string>{"drovelith"});

  std::filesystem::remove(program_ / std::string(kProgramFolderMarker));
  auto unmarked_folder = installer_.install(package());
  ASSERT_FALSE(unmarked_folder);
  EXPECT_EQ(unmarked_folder.error(), "the program folder " + program_.string() +
                                         " was not installed from an update package (no .drovelith-program); "
                                         "update it by hand");
  EXPECT_EQ(read_whole_file(program_ / "VERSION"), "0.1.0");
  EXPECT_EQ(entries(program_), (std::vector<std::string>{"VERSION", "bin"}));
  EXPECT_EQ(entries(root_), std::vector<std::string>{"drovelith"});
  EXPECT_EQ(restarts_, 0);
}

TEST(InstallerCommandLine, PassiveAndQuietModes) {
  EXPECT_EQ(installer_command_line("/t/setup.exe", "passive"), L"\"/t/setup.exe\" /passive");
  EXPECT_EQ(installer_command_line("/t/setup.exe", "quiet"), L"\"/t/setup.exe\" /quiet");
  EXPECT_EQ(installer_command_line("/t/setup.exe", "basicUi"), L"\"/t/setup.exe\"");
}

}  // namespace
}  // namespace drovelith::updater
