// The store files on real files: round trip, sharing within a process, damaged files, concurrent
// writers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/store_file.hpp"
#include "platform/file_io.hpp"
#include "platform/sim/temp_folder.hpp"

namespace drovelith::app {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Sorted because directory_iterator gives entries in no fixed order, while the tests compare by
// index or against a whole list. A missing folder makes the iterator throw, which fails the test.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(JsonStoreFiles, RoundTripAndOneStorePerFile) {
  platform::TempFolder folder;
  const fs::path home = folder.path() / "cn.drovelith.desktop";  // made by the first save
  {
    // The files object and its store both go out of scope before the second half, so the values
    // read there have to come from the saved file, not from objects this test still holds.
    JsonStoreFiles files(home);
    auto store = *files.open("floatingball.json");
    // Compares the handles, not the contents: the same name gives the same store, another name a
    // different one.
    EXPECT_EQ(store, *files.open("floatingball.json"));
    EXPECT_NE(store, *files.open("other.json"));
    EXPECT_FALSE(store->get("position"));
    store->set("position", Value{{"x", -3}, {"y", 4}});
    store->set("dock_edge", "left");
    // The result tells whether the key was there: true the first time, false once it is gone.
    // Removed before the save, dock_edge must also be missing after the reopen.
    EXPECT_TRUE(store->remove("dock_edge"));
    EXPECT_FALSE(store->remove("dock_edge"));
    ASSERT_TRUE(store->save());
  }
  JsonStoreFiles again(home);
  auto store = *again.open("floatingball.json");
  EXPECT_EQ(store->get("position"), (Value{{"x", -3}, {"y", 4}}));
  EXPECT_FALSE(store->get("dock_edge"));
  // Only a plain file name may be opened: the empty name, the two dot names and names with a
  // separator fail.
  for (const char* bad : {"", ".", "..", "../x.json", "a/b.json"}) EXPECT_FALSE(again.open(bad)) << bad;
  // Without a home folder open fails for a good name too.
  EXPECT_FALSE(JsonStoreFiles(std::nullopt).open("floatingball.json"));
}

TEST(JsonStoreFiles, ADamagedFileIsMovedAsideBeforeTheFirstWrite) {
  // The first text is cut off and does not parse. The other two are valid JSON, but their top
  // level is not an object, and they count as damaged just the same.
  for (const char* damaged : {"{\"dock_edge\": ", "[1, 2]", "\"text\""}) {
    SCOPED_TRACE(damaged);
    platform::TempFolder folder;
    const fs::path file = folder.path() / "floatingball.json";
    ASSERT_TRUE(platform::write_file_atomically(file, damaged));
    JsonStoreFiles files(folder.path());
    auto store = *files.open("floatingball.json");
    // Opening a damaged file still succeeds and gives a store without the key.
    EXPECT_FALSE(store->get("dock_edge"));
    store->set("dock_edge", "top");
    ASSERT_TRUE(store->save());
    ASSERT_TRUE(store->save());  // the second save just writes: one copy aside
    const auto names = folder_names(folder.path());
    ASSERT_EQ(names.size(), 2u);
    // The plain name is a prefix of the moved copy's name, so it sorts first and index 0 is the
    // live file.
    EXPECT_EQ(names[0], "floatingball.json");
    EXPECT_EQ(names[1].rfind("floatingball.json.corrupt-", 0), 0u);
    EXPECT_EQ(*platform::read_whole_file(folder.path() / names[1]), damaged);
    EXPECT_EQ(*json::parse(*platform::read_whole_file(file)), (Value{{"dock_edge", "top"}}));
  }
}

TEST(JsonStoreFiles, ConcurrentWritersLeaveOneWholeFile) {
  platform::TempFolder folder;
  JsonStoreFiles files(folder.path());
  // Each thread writes its own key through the one shared store, so the final file must hold 4
  // keys.
  constexpr int kThreads = 4;
  constexpr int kRounds = 12;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      auto store = *files.open("floatingball.json");
      for (int i = 0; i < kRounds; ++i) {
        store->set("k" + std::to_string(t), i);
        EXPECT_TRUE(store->save());
        // Reads by path, past the store, so it can fall between the saves of other threads.
        auto text = platform::read_whole_file(folder.path() / "floatingball.json");
        EXPECT_TRUE(text && json::parse(*text)) << "a reader saw half a file";
      }
    });
  }
  for (auto& w : writers) w.join();
  auto saved = *json::parse(*platform::read_whole_file(folder.path() / "floatingball.json"));
  ASSERT_EQ(saved.size(), static_cast<std::size_t>(kThreads));
  // Rounds run from 0 to 11, so the last value under each key is 11. A lower one would mean an
  // older state was written over a newer one.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(saved["k" + std::to_string(t)], kRounds - 1);
  EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{"floatingball.json"});  // no temporary left
}

}  // namespace
}  // namespace drovelith::app
