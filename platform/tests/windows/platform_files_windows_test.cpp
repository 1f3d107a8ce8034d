// The Windows side of the per-user files: the known folders, files sealed with the Data Protection
// API, and whole-file replacing. Runs on Windows and under wine, in the test's own wine prefix.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_data_dir.hpp"
#include "platform/file_io.hpp"
#include "platform/protected_file.hpp"
#include "platform/sim/temp_folder.hpp"

namespace fs = std::filesystem;
using drovelith::platform::AtomicWriteOptions;
using drovelith::platform::create_protected_file;
using drovelith::platform::read_protected_file;
using drovelith::platform::read_whole_file;
using drovelith::platform::system_app_data_dirs;
using drovelith::platform::TempFolder;
using drovelith::platform::write_file_atomically;

namespace {

// Checks the per-user file code against the real profile and file system. The folder cases compare
// the looked-up folders with the profile's environment variables, which environment_path reads as
// a second source. The file cases each work in a TempFolder, and many end by comparing names_in
// with an exact list, so a leftover temporary fails them. Errors are checked as text for protected
// files and as Windows error codes for plain reads, writes and appends.
std::optional<fs::path> environment_path(const wchar_t* name) {
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = ::GetEnvironmentVariableW(name, buf, static_cast<DWORD>(std::size(buf)));
  // Zero means unset or empty. When the buffer is too small the call returns the size needed,
  // terminator included, otherwise the length without it: with 1040 characters of room, a value of
  // 1039 returns 1039 and fits, while one of 1040 returns 1041 and is refused.
  if (n == 0 || n >= std::size(buf)) return std::nullopt;
  return fs::path(std::wstring(buf, n));
}

std::vector<fs::path> names_in(const fs::path& folder) {
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  // Directory iteration has no promised order, so the names are sorted before they are compared
  // with a list.
  std::sort(names.begin(), names.end());
  return names;
}

// Writes raw bytes without any of the code under test.
void put_bytes(const fs::path& file, const std::string& bytes) {
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // ASSERT macros return from the function they stand in, so this helper has to return void.
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
  ::CloseHandle(h);
}

TEST(WindowsAppDataDirs, KnownFoldersAreTheUsersRoamingAndLocalFolders) {
  // The known-folder lookup and the profile's environment name the same folders.
  struct Case {
    std::optional<fs::path> folder;
    const wchar_t* variable;
  } cases[] = {
      {system_app_data_dirs().roaming_dir(), L"APPDATA"},
      {system_app_data_dirs().local_data_dir(), L"LOCALAPPDATA"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.folder.has_value()) << fs::path(c.variable).string();
    EXPECT_TRUE(c.folder->is_absolute()) << *c.folder;
    EXPECT_TRUE(fs::is_directory(*c.folder)) << *c.folder;
    const auto from_environment = environment_path(c.variable);
    ASSERT_TRUE(from_environment.has_value());
    // Compares the folders themselves rather than their spelling, so a difference in letter case
    // or a short name does not matter.
    EXPECT_TRUE(fs::equivalent(*c.folder, *from_environment)) << *c.folder << " vs " << *from_environment;
  }
  EXPECT_NE(cases[0].folder, cases[1].folder);
}

TEST(WindowsAppDataDirs, ExportsGoToTheUsersDownloadsFolder) {
  const fs::path downloads = drovelith::platform::default_download_dir();
  EXPECT_TRUE(downloads.is_absolute()) << downloads;
  EXPECT_EQ(downloads.filename(), "Downloads") << downloads;
  const auto profile = environment_path(L"USERPROFILE");
  ASSERT_TRUE(profile.has_value());
  EXPECT_TRUE(fs::equivalent(downloads.parent_path(), *profile)) << downloads << " vs " << *profile;
}

TEST(WindowsProtectedFile, SealedForTheUserCreatedOnceAndNeverReplaced) {
  TempFolder tmp;
  // A folder name outside the ANSI code page: paths go to the system as UTF-16.
  const fs::path file = tmp.path() / fs::path(u8"密钥") / "key";
  // A missing file is a success holding an empty optional, which keeps "not there yet" apart from
  // "there but unreadable".
  auto missing = read_protected_file(file);
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing->has_value());

  const std::string secret = "0123456789abcdef0123456789abcdef-key-material";
  // The folder above the file has not been made by the test, so creation has to make it as well.
  auto first = create_protected_file(file, secret);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(*first);
  // On disk only the sealed form: the plain text appears nowhere in the file.
  const auto raw = read_whole_file(file);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->find("key-material"), std::string::npos);
  EXPECT_GT(raw->size(), secret.size());

  // Finding the file already there is not an error: the call succeeds with false, and the read
  // below must still give the first contents.
  auto second = create_protected_file(file, "second");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(*second);
  auto read = read_protected_file(file);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->value_or(""), secret);
  EXPECT_EQ(names_in(file.parent_path()), std::vector<fs::path>{"key"});
}

TEST(WindowsProtectedFile, ConcurrentCreatorsAgreeOnOneContents) {
  TempFolder tmp;
  const fs::path file = tmp.path() / "key";
  std::atomic<int> created{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto r = create_protected_file(file, "contents-" + std::to_string(i));
      if (!r.ok()) {
        ++failed;
      } else if (*r) {
        ++created;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  // One creator gets true and the other seven succeed with false.
  EXPECT_EQ(created.load(), 1);
  auto read = read_protected_file(file);
  ASSERT_TRUE(read.ok()) << read.error();
  // Whichever thread wins is left to chance, so only the shared prefix is checked.
  EXPECT_EQ(read->value_or("").rfind("contents-", 0), 0u);
  EXPECT_EQ(names_in(tmp.path()), std::vector<fs::path>{"key"});
}

TEST(WindowsProtectedFile, UnsealableContentsAreAnErrorThatDoesNotShowThem) {
  TempFolder tmp;
  const fs::path plain = tmp.path() / fs::path(u8"明文");
  put_bytes(plain, "plain-text-not-sealed");
  const fs::path damaged = tmp.path() / "damaged";
  ASSERT_TRUE(create_protected_file(damaged, "sealed-secret").ok());
  // The end of a sealed blob is its signature over the rest.
  std::string bytes = *read_whole_file(damaged);
  // Exclusive-or with 0x40 flips one bit, so the byte changes whatever it was (0x41 becomes 0x01)
  // and the file keeps its length.
  bytes.back() ^= 0x40;
  put_bytes(damaged, bytes);

  for (const fs::path& file : {plain, damaged}) {
    auto r = read_protected_file(file);
    ASSERT_FALSE(r.ok()) << file;
    EXPECT_NE(r.error().find("cannot unseal"), std::string::npos) << r.error();
    // These two searches look for pieces of the contents written above, since error text may end
    // up in logs.
    EXPECT_EQ(r.error().find("plain-text"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
  }

  fs::create_directory(tmp.path() / "folder");
  auto folder = read_protected_file(tmp.path() / "folder");
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().find("not a regular file"), std::string::npos) << folder.error();
}

TEST(WindowsAtomicFileIo, ReplacesWholeFileThroughATemporaryInTheSameFolder) {
  TempFolder tmp;
  const fs::path file = tmp.path() / "settings.json";
  ASSERT_TRUE(write_file_atomically(file, "old contents").ok());

  fs::path seen_temp;
  std::string target_then, temp_then;
  AtomicWriteOptions options;
  // The hook runs when the temporary is complete but not yet in place, so it can record both files
  // at that moment; the checks follow after the write returns.
  options.before_rename = [&](const fs::path& temp) {
    seen_temp = temp;
    target_then = *read_whole_file(file);
    temp_then = *read_whole_file(temp);
  };
  ASSERT_TRUE(write_file_atomically(file, "new, longer contents", options).ok());
  EXPECT_EQ(seen_temp.parent_path(), tmp.path());
  // Only the start of the name is fixed; the part after the last hyphen is left open.
  EXPECT_EQ(seen_temp.filename().wstring().rfind(L".settings.json.tmp-", 0), 0u) << seen_temp;
  EXPECT_EQ(target_then, "old contents");
  EXPECT_EQ(temp_then, "new, longer contents");
  EXPECT_EQ(*read_whole_file(file), "new, longer contents");
  EXPECT_EQ(names_in(tmp.path()), std::vector<fs::path>{"settings.json"});
}

// A reader holding the old file (our own reader shares everything; a foreign one often shares only
// reading) delays the replace rather than failing it.
TEST(WindowsAtomicFileIo, AReaderHoldingTheFileDelaysTheReplaceInsteadOfFailingIt) {
  // The second mode withholds delete sharing, so the old file cannot be replaced until the reader
  // closes its handle.
  for (DWORD share : {DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}, DWORD{FILE_SHARE_READ}}) {
    TempFolder tmp;
    const fs::path file = tmp.path() / "floatingball.json";
    ASSERT_TRUE(write_file_atomically(file, "old").ok());
    HANDLE reader = ::CreateFileW(file.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // Holds the file for about 150 ms while the main thread writes, so the write has to outlast
    // that wait to succeed.
    std::thread release([reader] {
      ::Sleep(150);
      ::CloseHandle(reader);
    });
    auto written = write_file_atomically(file, "new");
    // Joined before any assertion can return early, because destroying a thread that is still
    // joinable ends the program.
    release.join();
    ASSERT_TRUE(written.ok()) << share << ": " << written.error().message();
    EXPECT_EQ(*read_whole_file(file), "new");
    EXPECT_EQ(names_in(tmp.path()), std::vector<fs::path>{"floatingball.json"});
  }
}

TEST(WindowsAtomicFileIo, FailureLeavesTargetAndNoTemporary) {
  TempFolder tmp;
  // Unlike create_protected_file, the atomic write does not make a missing parent folder.
  auto missing_folder = write_file_atomically(tmp.path() / "nope" / "f.json", "x");
  ASSERT_FALSE(missing_folder.ok());
  EXPECT_EQ(missing_folder.error().value(), ERROR_PATH_NOT_FOUND);

  fs::create_directory(tmp.path() / "taken");
  // A folder stands where the file should go, so the replace must fail, leave the folder alone and
  // clear away its temporary.
  auto onto_folder = write_file_atomically(tmp.path() / "taken", "x");
  ASSERT_FALSE(onto_folder.ok());
  EXPECT_TRUE(fs::is_directory(tmp.path() / "taken"));
  EXPECT_EQ(names_in(tmp.path()), std::vector<fs::path>{"taken"});

  auto read_missing = read_whole_file(tmp.path() / "absent");
  ASSERT_FALSE(read_missing.ok());
  // A missing file in an existing folder gives this code; a missing folder gives
  // ERROR_PATH_NOT_FOUND, as above.
  EXPECT_EQ(read_missing.error().value(), ERROR_FILE_NOT_FOUND);
}

TEST(WindowsAtomicFileIo, AppendsGoToTheEndOfAFileMadeWhenMissing) {
  TempFolder tmp;
  const fs::path log = tmp.path() / "audit.jsonl";
  // The append returns its error directly, so false means success; the first call makes the file
  // and the second extends it.
  EXPECT_FALSE(drovelith::platform::append_to_private_file(log, "one\n"));
  EXPECT_FALSE(drovelith::platform::append_to_private_file(log, "two\n"));
  EXPECT_EQ(read_whole_file(log).value(), "one\ntwo\n");
  EXPECT_EQ(drovelith::platform::append_to_private_file(tmp.path() / "nope" / "f", "x").value(),
            ERROR_PATH_NOT_FOUND);
}

}  // namespace
