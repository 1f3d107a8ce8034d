/*
 * Keeps each store as a JSON object in memory and touches the disk again only on a save. Opening a
 * name loads its file once and hands the same shared object to later callers, so they see each
 * other's changes at once. Reads and changes work on that object under one lock, while a save
 * copies it to text and replaces the file under a second lock. A load that failed is remembered in
 * the store, and the first save acts on it.
 */
#include "app/desktop/store_file.hpp"

#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#include "drovelith/support/json_reader.hpp"
#include "platform/file_io.hpp"

namespace drovelith::app {
namespace {

namespace fs = std::filesystem;

class JsonFileStore final : public shell::KeyValueStore {
 public:
  JsonFileStore(fs::path file, json::Value values, bool damaged)
      : file_(std::move(file)), values_(std::move(values)), damaged_(damaged) {}

  std::optional<json::Value> get(std::string_view key) const override {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    return *it;
  }

  void set(std::string_view key, json::Value value) override {
    std::lock_guard lock(mu_);
    values_[std::string(key)] = std::move(value);
  }

  bool remove(std::string_view key) override {
    std::lock_guard lock(mu_);
    return values_.erase(std::string(key)) > 0;
  }

  Result<void, std::string> save() override {
    // Taken before mu_ and held through the disk work, so saves queue up; mu_ covers just the
    // dump, which lets get and set go on during a slow write.
    std::lock_guard saving(save_mu_);
    std::string text;
    {
      std::lock_guard lock(mu_);
      text = values_.dump(2);
    }
    if (auto ec = platform::create_private_folders(file_.parent_path())) {
      return Err{"cannot create " + file_.parent_path().string() + ": " + ec.message()};
    }
    // The flag falls once the move has succeeded, so after a failed move the next save tries again
    // before it writes.
    if (damaged_) {
      if (auto moved = move_aside(); !moved) return moved;
      damaged_ = false;
    }
    if (auto written = platform::write_file_atomically(file_, text); !written) {
      return Err{"cannot write " + file_.string() + ": " + written.error().message()};
    }
    return {};
  }

 private:
  // Under save_mu_.
  Result<void, std::string> move_aside() {
    const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count());
    // If the name for ms = 5000 is taken, the next try is 5001; a name whose check fails counts as
    // taken.
    for (std::uint64_t k = 0; k < 1000; ++k) {
      const fs::path target = file_.parent_path() / (file_.filename().string() + ".corrupt-" + std::to_string(ms + k));
      std::error_code ec;
      if (fs::exists(target, ec) || ec) continue;
      fs::rename(file_, target, ec);
      if (!ec) return {};
      // Gone meanwhile: nothing is left to keep.
      if (!fs::exists(file_, ec) && !ec) return {};
      break;
    }
    return Err{"cannot move aside " + file_.string() + ", which failed to load"};
  }

  const fs::path file_;
  mutable std::mutex mu_;
  json::Value values_;     // guarded by mu_; always an object
  std::mutex save_mu_;
  bool damaged_ = false;   // guarded by save_mu_
};

}  // namespace

JsonStoreFiles::JsonStoreFiles(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

Result<std::shared_ptr<shell::KeyValueStore>, std::string> JsonStoreFiles::open(std::string_view name) {
  if (!folder_) return Err{std::string("the application data folder is unknown")};
  const fs::path relative(name);
  if (name.empty() || relative.has_parent_path() || relative.is_absolute() || name == "." || name == "..") {
    return Err{"invalid store name: " + std::string(name)};
  }
  // Held through the load as well: two first opens of one name would otherwise build two stores,
  // and each save would drop the other's values.
  std::lock_guard lock(mu_);
  if (auto it = stores_.find(name); it != stores_.end()) return it->second;
  const fs::path file = *folder_ / relative;
  json::Value values = json::Value::object();
  bool damaged = false;
  if (auto text = platform::read_whole_file(file); text) {
    auto parsed = json::parse(*text);
    if (parsed && parsed->is_object()) {
      values = std::move(*parsed);
    } else {
      // Valid JSON that is not an object, such as [1], ends here too.
      damaged = true;
    }
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    // Present but unreadable: treated as damaged, so a save never replaces it unseen.
    std::error_code ec;
    damaged = fs::exists(file, ec) || ec;
  }
  auto store = std::make_shared<JsonFileStore>(file, std::move(values), damaged);
  stores_.emplace(std::string(name), store);
  return std::shared_ptr<shell::KeyValueStore>(std::move(store));
}

}  // namespace drovelith::app
