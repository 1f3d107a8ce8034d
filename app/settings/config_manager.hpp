#pragma once
// LLMConfigManager: the one object through which the program reaches its configuration. It knows
// the configuration folder (the roaming application-data folder + "cn.drovelith.desktop"), holds
// the list of configured models with their API keys in memory, and holds the key-file cipher.
//
// Files: settings.json (see settings.hpp) is read from disk on every use and never cached;
// secrets.enc (see secrets_file.hpp) is read once, by `load_secrets`, and rewritten by every
// `save_models`. Both are replaced whole (temporary file, flush, rename).
//
// The key-file key is a setting of the installation: DROVELITH_SECRETS_KEY (64 hexadecimal
// digits) when set, else a per-user key file (machine-local data folder +
// "cn.drovelith.desktop/secrets.key", readable only by the user) made from the operating system's
// random source on first use. A new key file is made on a thread of its own, so that its syncs to
// the disk are not on the start's path; the first load and every save wait for it, so no key is
// sealed with a key that is not on the disk. A malformed key setting or key file does not stop the program: the
// manager is made without a cipher (`key_status()` says why), the models load without their keys,
// secrets.enc is never written, and the key file is never replaced, since the keys in secrets.enc
// could then never be read again. No key or API key is ever put into an error text.
//
// An entry of secrets.enc that does not open with this key (another installation's key, a damaged
// entry) is kept as it is: the model loads without its key, `key_status()` reports `WrongKey`, and
// every save writes the entry back unchanged until the model gets a new key or is deleted, so that
// starting with the right key brings it back.
//
// Files that cannot be read at all are never overwritten: before a write would replace a
// settings.json that did not load, or a secrets.enc that could not be read or parsed, the file is
// renamed to name + ".corrupt-" + Unix milliseconds in the same folder, and the failure is kept in
// `load_failures()`.
//
// Thread-safety: every method may be called from any thread at any time.
//   - The model list sits behind a reader-writer lock, held only for list operations.
//   - Every read-change-write of settings.json and every `save_models` holds one file lock for
//     the whole cycle, so overlapping writers never lose each other's change and the snapshot
//     that reaches the disk last is the newest.
//   - The first operation that changes the model list waits for (or itself runs) `load_secrets`,
//     so a change made right after start-up cannot overwrite the stored models.
//   Lock order: load lock, then file lock, then list lock.

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/settings/config_error.hpp"
#include "app/settings/model_config.hpp"
#include "app/settings/secrets_file.hpp"
#include "app/settings/settings.hpp"
#include "app/settings/key_file_cipher.hpp"
#include "drovelith/support/clock.hpp"
#include "drovelith/support/result.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/file_io.hpp"

namespace drovelith::copilot {

inline constexpr char kAppIdentifier[] = "cn.drovelith.desktop";
inline constexpr char kOlderAppIdentifier[] = "cn.drovelith.app";
inline constexpr char kSecretsKeyEnv[] = "DROVELITH_SECRETS_KEY";
inline constexpr char kKeyFileName[] = "secrets.key";

// Whether the API keys of secrets.enc can be read in this run.
struct KeyStatus {
  enum class State {
    Ok,
    WrongKey,     // some entries do not open with this installation's key; they are kept as they are
    KeyUnusable,  // the key setting or key file is malformed or unreadable: no key is read or saved
  };
  State state = State::Ok;
  std::string detail;  // the ConfigError's display text; empty when Ok
};

// The key-file cipher, or why there is none.
struct KeySetting {
  std::unique_ptr<const crypto::KeyFileCipher> cipher;  // nullptr: the key is unusable
  std::optional<ConfigError> error;                     // why there is no cipher
};

// What a model's key is, for the pages, without the key.
struct KeyHint {
  bool set = false;
  std::string last_four;  // empty when the key is short or cannot be read in this run
};

// A file that failed to load, and where it was put so that nothing overwrites it.
struct LoadFailure {
  std::filesystem::path file;
  std::string error;                             // the ConfigError's display text
  std::optional<std::filesystem::path> moved_to;  // empty while it still lies in place
};

class LLMConfigManager {
 public:
  struct Options {
    const platform::AppDataDirs* dirs = nullptr;  // nullptr: the system's folders
    // The key setting in its 64-digit form; empty: the per-user key file.
    std::optional<std::string> secrets_key_hex;
    const WallClock* clock = nullptr;  // nullptr: the system clock (names of moved-aside files)
    // Test seam for every file this manager writes; see platform::AtomicWriteOptions.
    std::function<void(const std::filesystem::path& temp_file)> before_rename;
    // Test seam: called on the key's own thread before a new key file is made. Empty in production.
    std::function<void()> before_key_file;
  };

  // The manager of the system's folders, with the key setting from DROVELITH_SECRETS_KEY (an empty
  // value counts as unset). See the other overload.
  static Result<std::shared_ptr<LLMConfigManager>, ConfigError> create();

  // Finds the configuration folder (`NoAppDataDir` without a roaming folder), copies settings.json
  // and secrets.enc from the older folder "cn.drovelith.app" when the configuration folder has no
  // settings.json (failures of the copy are ignored; the older folder is never changed), and
  // builds the cipher (`NoAppDataDir` when the key file's folder cannot be named; a malformed key
  // setting or key file gives a manager without a cipher, see `key_status()`). Reads neither
  // settings.json nor secrets.enc. The model list starts empty.
  static Result<std::shared_ptr<LLMConfigManager>, ConfigError> create(const Options& options);

  LLMConfigManager(const LLMConfigManager&) = delete;
  LLMConfigManager& operator=(const LLMConfigManager&) = delete;

  const std::filesystem::path& config_dir() const { return config_dir_; }

  // ---- settings.json

  // load_settings of the configuration folder.
  Result<AppSettings, ConfigError> load_settings() const;
  // Reads the settings, applies `change`, writes them back, under the file lock. A load failure is
  // returned and nothing is written. Gives the settings as written.
  Result<AppSettings, ConfigError> update_settings(const std::function<void(AppSettings&)>& change);
  Result<bool, ConfigError> load_analytics_enabled() const;
  // The hotkeys of the file; the defaults when it cannot be read. Never fails.
  HotkeySettings get_hotkey_settings() const;
  // Replaces the hotkeys section (a load failure is returned, nothing written); gives them as saved.
  Result<HotkeySettings, ConfigError> update_hotkey_settings(const HotkeySettings& hotkeys);

  // ---- model list and secrets.enc

  // Builds the model list from settings.json and secrets.enc and swaps it in. Runs once per
  // manager; later calls return the first call's outcome. A settings.json that fails to load ends
  // the load with the list untouched. A secrets.enc that cannot be read or parsed is moved aside
  // and the models load without keys; an entry that does not open stays in the file and its model
  // loads without its key. Either failure is returned and kept.
  Result<void, ConfigError> load_secrets();

  // Writes the current list into settings.json (models without keys, every other part as read; a
  // settings.json that fails to load is moved aside and the defaults are used) and then the keys
  // into secrets.enc, with the entries that did not open written back unchanged. A failure of the
  // settings write leaves secrets.enc untouched. Without a cipher secrets.enc is left as it is,
  // and a key held only in memory gives `Encryption` after settings.json was written.
  Result<void, ConfigError> save_models();

  // Copies of all models in list order.
  std::vector<LLMModelConfig> get_models() const;
  // The first model whose `isDefault` is true, else the first model, else nothing.
  std::optional<LLMModelConfig> get_default_model() const;
  // Gives an empty id a fresh UUID, makes the first model of an empty list the default, replaces
  // the first model with the same id in its place or appends; then saves. Gives the model as
  // stored, or the save's error (the change stays in memory). With `key_from`, a model given
  // without a key takes the key of the model with that id (a copy of a model).
  Result<LLMModelConfig, ConfigError> add_model(LLMModelConfig model,
                                                const std::optional<std::string>& key_from = std::nullopt);
  // Replaces the first model with the same id, all fields (with `keep_key`, all but its key);
  // `ModelNotFound` when there is none (nothing saved). Then saves.
  Result<LLMModelConfig, ConfigError> update_model(const LLMModelConfig& model, bool keep_key = false);
  // Removes every model with `id`; when the first of them was the default and models remain, the
  // first remaining one becomes the default. Saves only when something was removed; gives whether
  // it was.
  Result<bool, ConfigError> delete_model(const std::string& id);
  // Sets only the validation outcome of the model `id` (under the list's lock, so a concurrent
  // edit of its other fields is kept) and saves; `tool_calls`, when the check told, too. Nothing
  // when no model has that id.
  Result<bool, ConfigError> record_validation(const std::string& id, bool validated, std::string last_validated,
                                              std::optional<bool> tool_calls = std::nullopt);
  // Makes exactly the models with `id` the default; `ModelNotFound` when there is none. Then saves.
  Result<void, ConfigError> set_default_model(const std::string& id);

  // ---- entries of secrets.enc beside the API keys (the MCP endpoint's token `mcp_token`)

  // The entry `name` opened with the cipher; nothing when the file or the entry is absent. Fails
  // without a cipher, on a file that cannot be read or parsed, or on an entry that does not open.
  Result<std::optional<std::string>, ConfigError> load_named_secret(std::string_view name);
  // Seals `value` as the entry `name` and rewrites secrets.enc with every other entry as it was.
  // Fails without a cipher and on a file that cannot be read or parsed (left as it is).
  Result<void, ConfigError> save_named_secret(std::string_view name, std::string_view value);

  // Files that failed to load since creation, oldest first.
  std::vector<LoadFailure> load_failures() const;

  // Whether the keys can be read; `WrongKey` while entries that did not open are kept.
  KeyStatus key_status() const;
  // What the pages may know of `model`'s key.
  KeyHint key_hint(const LLMModelConfig& model) const;

 private:
  LLMConfigManager(std::filesystem::path config_dir, std::shared_future<std::shared_ptr<const KeySetting>> key,
                   const WallClock& clock, std::function<void(const std::filesystem::path&)> before_rename);

  // The key setting; waits while a new key file is being made.
  const KeySetting& key() const;

  platform::AtomicWriteOptions write_options(unsigned mode) const;
  // Renames `file` out of the way; records the failure. REQUIRES: files_mutex_ held.
  Result<void, ConfigError> move_aside(const std::filesystem::path& file, const ConfigError& why);
  void record_failure(LoadFailure failure);
  void publish_report_secrets_locked() const;
  Result<void, ConfigError> load_secrets_locked();
  // secrets.enc as it is on disk (empty when absent). REQUIRES: files_mutex_ held.
  Result<SecretsFile, ConfigError> read_secrets_file_locked() const;

  const std::filesystem::path config_dir_;
  const std::shared_future<std::shared_ptr<const KeySetting>> key_;
  const WallClock& clock_;
  const std::function<void(const std::filesystem::path&)> before_rename_;

  // Stand-in for the async reader-writer lock of the model list until the runtime's RwLock is used.
  mutable std::shared_mutex list_mutex_;
  std::vector<LLMModelConfig> models_;
  // Entry texts of secrets.enc that did not open, by model id; written back by every save. Guarded
  // by list_mutex_.
  std::map<std::string, std::string, std::less<>> sealed_;
  std::string sealed_problem_;  // why the first of them did not open; guarded by list_mutex_

  std::mutex files_mutex_;  // one read-change-write of settings.json / secrets.enc at a time
  bool secrets_file_loaded_ = false;  // secrets.enc on disk is known to hold what the list holds

  std::mutex load_mutex_;
  bool load_done_ = false;
  std::optional<ConfigError> load_error_;

  mutable std::mutex failures_mutex_;
  std::vector<LoadFailure> failures_;
};

}  // namespace drovelith::copilot
