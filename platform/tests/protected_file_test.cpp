#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/protected_file.hpp"
#include "platform/sim/temp_folder.hpp"

namespace fs = std::filesystem;
using drovelith::platform::create_protected_file;
using drovelith::platform::read_protected_file;
using drovelith::platform::TempFolder;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(ProtectedFile, CreatedOnceWithPrivateModesAndNeverReplaced) {
  TempFolder tmp;
  const fs::path file = tmp.path() / "a" / "b" / "key";
  auto missing = read_protected_file(file);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  auto first = create_protected_file(file, "first");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(*first);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), 0700u);

  auto second = create_protected_file(file, "second");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(*second);
  EXPECT_EQ(**read_protected_file(file), "first");
  // Only the key file remains: no temporary names are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(ProtectedFile, ConcurrentCreatorsAgreeOnOneContents) {
  TempFolder tmp;
  const fs::path file = tmp.path() / "key";
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = create_protected_file(file, "contents-" + std::to_string(i));
      if (r.ok() && *r) ++created;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  auto read = read_protected_file(file);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)->rfind("contents-", 0), 0u);
}

TEST(ProtectedFile, FolderInPlaceOfTheFileIsAnError) {
  TempFolder tmp;
  fs::create_directory(tmp.path() / "key");
  auto r = read_protected_file(tmp.path() / "key");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("not a regular file"), std::string::npos) << r.error();
}

}  // namespace
