#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_io.hpp"
#include "platform/sim/temp_folder.hpp"

namespace fs = std::filesystem;
using drovelith::platform::AtomicWriteOptions;
using drovelith::platform::read_whole_file;
using drovelith::platform::TempFolder;
using drovelith::platform::write_file_atomically;

namespace {

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicFileIo, ReplacesWholeFileThroughATemporaryInTheSameFolder) {
  TempFolder tmp;
  const fs::path file = tmp.path() / "settings.json";
  ASSERT_TRUE(write_file_atomically(file, "old contents").ok());

  // At the moment of the rename the new bytes are complete in a sibling file and the target still
  // holds the old ones.
  fs::path seen_temp;
  std::string target_then, temp_then;
  AtomicWriteOptions options;
  options.before_rename = [&](const fs::path& temp) {
    seen_temp = temp;
    target_then = *read_whole_file(file);
    temp_then = *read_whole_file(temp);
  };
  ASSERT_TRUE(write_file_atomically(file, "new, longer contents", options).ok());
  EXPECT_EQ(seen_temp.parent_path(), tmp.path());
  EXPECT_EQ(seen_temp.filename().string().rfind(".settings.json.tmp-", 0), 0u) << seen_temp;
  EXPECT_EQ(target_then, "old contents");
  EXPECT_EQ(temp_then, "new, longer contents");

  EXPECT_EQ(*read_whole_file(file), "new, longer contents");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"settings.json"});
}

TEST(AtomicFileIo, FailureLeavesTargetAndNoTemporary) {
  TempFolder tmp;
  auto missing_folder = write_file_atomically(tmp.path() / "nope" / "f.json", "x");
  ASSERT_FALSE(missing_folder.ok());
  EXPECT_EQ(missing_folder.error().value(), ENOENT);

  // A folder standing where the file should be: the rename fails, the folder stays, the temporary
  // file is gone.
  fs::create_directory(tmp.path() / "f.json");
  fs::create_directory(tmp.path() / "f.json" / "inside");
  auto over_folder = write_file_atomically(tmp.path() / "f.json", "x");
  ASSERT_FALSE(over_folder.ok());
  EXPECT_TRUE(fs::is_directory(tmp.path() / "f.json"));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"f.json"});
}

TEST(AtomicFileIo, ReadsBytesAndReportsSystemErrors) {
  TempFolder tmp;
  const std::string bytes("a\0b\xff\n", 5);
  ASSERT_TRUE(write_file_atomically(tmp.path() / "bin", bytes).ok());
  EXPECT_EQ(*read_whole_file(tmp.path() / "bin"), bytes);
  EXPECT_EQ(read_whole_file(tmp.path() / "absent").error().value(), ENOENT);
  EXPECT_EQ(read_whole_file(tmp.path()).error().value(), EISDIR);
}

TEST(AtomicFileIo, NewFileGetsTheRequestedMode) {
  TempFolder tmp;
  AtomicWriteOptions options;
  options.mode = 0600;
  ASSERT_TRUE(write_file_atomically(tmp.path() / "secret", "k", options).ok());
  struct stat st{};
  ASSERT_EQ(::stat((tmp.path() / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFileIo, AppendsGoToTheEndOfAPrivateFileMadeWhenMissing) {
  TempFolder tmp;
  const fs::path log = tmp.path() / "audit.jsonl";
  EXPECT_FALSE(drovelith::platform::append_to_private_file(log, "one\n"));
  ::chmod(log.c_str(), 0644);  // as an older build left it
  EXPECT_FALSE(drovelith::platform::append_to_private_file(log, "two\n"));
  EXPECT_EQ(read_whole_file(log).value(), "one\ntwo\n");
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(drovelith::platform::append_to_private_file(tmp.path() / "nope" / "f", "x").value(), ENOENT);
}

}  // namespace

// Folders made for the program's own files are this user's alone, whatever the umask; folders
// that were there keep their mode.
TEST(PrivateFolders, EveryFolderMadeIsOwnerOnlyAndExistingOnesAreKept) {
  TempFolder tmp;
  const auto mode = [](const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  std::filesystem::create_directory(tmp.path() / "shared");
  std::filesystem::permissions(tmp.path() / "shared", std::filesystem::perms(0755));
  const auto deep = tmp.path() / "shared" / "a" / "b" / "c";
  EXPECT_FALSE(drovelith::platform::create_private_folders(deep));
  EXPECT_EQ(mode(tmp.path() / "shared"), 0755u);
  for (const auto& p : {tmp.path() / "shared" / "a", tmp.path() / "shared" / "a" / "b", deep}) EXPECT_EQ(mode(p), 0700u) << p;
  EXPECT_FALSE(drovelith::platform::create_private_folders(deep));  // already there: no error
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_TRUE(drovelith::platform::create_private_folders(tmp.path() / "file" / "below") == std::errc::not_a_directory);
}
