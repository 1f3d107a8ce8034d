#include "app/settings/config_manager.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <system_error>
#include <utility>

#include "app/settings/secrets_file.hpp"
#include "drovelith/support/breadcrumbs.hpp"
#include "drovelith/support/utf8.hpp"
#include "drovelith/support/uuid.hpp"
#include "platform/protected_file.hpp"

namespace drovelith::copilot {
namespace fs = std::filesystem;
namespace {

// "Exists" as the take-over understands it: the file's status can be read.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// Copies `from` to `to` whole (temporary file and rename, keeping the permission bits), so that an
// interrupted take-over never leaves a partial file that would stop the next attempt.
void copy_whole(const fs::path& from, const fs::path& to) {
  auto bytes = platform::read_whole_file(from);
  if (!bytes) return;
  std::error_code ec;
  const auto perms = fs::status(from, ec).permissions();
  platform::AtomicWriteOptions options;
  if (!ec) options.mode = static_cast<unsigned>(perms) & 0777u;
  (void)platform::write_file_atomically(to, *bytes, options);
}

// The one-time take-over from the older configuration folder: only when it has settings.json and
// the configuration folder has none. secrets.enc goes first, so that the settings file, whose
// presence ends every later take-over, is only in place once the keys are.
void take_over_older_folder(const platform::AppDataDirs& dirs, const fs::path& config_dir) {
  auto roaming = dirs.roaming_dir();
  if (!roaming) return;
  const fs::path older = *roaming / kOlderAppIdentifier;
  if (!file_exists(older / kSettingsFileName) || file_exists(config_dir / kSettingsFileName)) return;
  (void)platform::create_private_folders(config_dir);
  for (const char* name : {kSecretsFileName, kSettingsFileName}) {
    if (file_exists(older / name) && !file_exists(config_dir / name)) copy_whole(older / name, config_dir / name);
  }
}

Result<crypto::SecretKey, ConfigError> key_from_text(std::string text, const std::string& source) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto key = crypto::parse_secret_key_hex(text);
  crypto::secure_wipe(text);
  if (!key) return Err{ConfigError::encryption(source + " is malformed: " + key.error())};
  return *key;
}

// The per-user key file's key, the file made on first use. Two rounds: when another process
// creates the file between our read and our create, the second round reads its key.
Result<crypto::SecretKey, ConfigError> read_or_make_key_file(const fs::path& file) {
  const std::string source = "the key file " + file.string();
  for (int round = 0; round < 2; ++round) {
    auto stored = platform::read_protected_file(file);
    if (!stored) return Err{ConfigError::encryption(stored.error())};
    if (stored->has_value()) return key_from_text(std::move(**stored), source);
    const crypto::SecretKey fresh = crypto::generate_secret_key();
    std::string text = crypto::secret_key_hex(fresh) + "\n";
    auto created = platform::create_protected_file(file, text);
    crypto::secure_wipe(text);
    if (!created) return Err{ConfigError::encryption(created.error())};
    if (*created) return fresh;
  }
  return Err{ConfigError::encryption(source + " could not be created")};
}

std::shared_ptr<const KeySetting> setting_of(Result<crypto::SecretKey, ConfigError> key) {
  auto setting = std::make_shared<KeySetting>();
  if (key) {
    setting->cipher = std::make_unique<const crypto::KeyFileCipher>(*key);
    crypto::secure_wipe(*key);
  } else {
    setting->error = std::move(key).error();
  }
  return setting;
}

std::shared_future<std::shared_ptr<const KeySetting>> settled(Result<crypto::SecretKey, ConfigError> key) {
  std::promise<std::shared_ptr<const KeySetting>> now;
  now.set_value(setting_of(std::move(key)));
  return now.get_future().share();
}

// The key setting: the given 64 digits, else the per-user key file. A key file that exists is read
// at once; a new one is made on a thread of its own, since writing it and syncing it and its
// folder to the disk takes tens of milliseconds on a busy machine, and nothing needs the key
// before the first load or save, which wait for it (so no key is sealed with a key that is not
// on the disk yet).
Result<std::shared_future<std::shared_ptr<const KeySetting>>, ConfigError> resolve_key(
    const LLMConfigManager::Options& options, const platform::AppDataDirs& dirs) {
  if (options.secrets_key_hex) return settled(key_from_text(*options.secrets_key_hex, kSecretsKeyEnv));
  auto local = dirs.local_data_dir();
  if (!local) return Err{ConfigError::no_app_data_dir()};
  fs::path file = *local / kAppIdentifier / kKeyFileName;
  auto stored = platform::read_protected_file(file);
  if (!stored) return settled(Err{ConfigError::encryption(stored.error())});
  if (stored->has_value()) return settled(key_from_text(std::move(**stored), "the key file " + file.string()));
  auto make = [file, hook = options.before_key_file] {
    if (hook) hook();
    return setting_of(read_or_make_key_file(file));
  };
  try {
    return std::async(std::launch::async, make).share();
  } catch (const std::system_error&) {
    // No thread to be had: the file is made here, as the start waits.
    std::promise<std::shared_ptr<const KeySetting>> now;
    now.set_value(make());
    return now.get_future().share();
  }
}

Result<std::string, ConfigError> read_text_file(const fs::path& file) {
  auto bytes = platform::read_whole_file(file);
  if (!bytes) return Err{ConfigError::file_system(bytes.error())};
  if (!is_valid_utf8(*bytes)) return Err{ConfigError::file_system("stream did not contain valid UTF-8")};
  return std::move(*bytes);
}

}  // namespace

Result<std::shared_ptr<LLMConfigManager>, ConfigError> LLMConfigManager::create() {
  Options options;
  if (const char* env = std::getenv(kSecretsKeyEnv); env && *env) options.secrets_key_hex = std::string(env);
  auto manager = create(options);
  if (options.secrets_key_hex) crypto::secure_wipe(*options.secrets_key_hex);
  return manager;
}

Result<std::shared_ptr<LLMConfigManager>, ConfigError> LLMConfigManager::create(const Options& options) {
  const platform::AppDataDirs& dirs = options.dirs ? *options.dirs : platform::system_app_data_dirs();
  auto roaming = dirs.roaming_dir();
  if (!roaming) return Err{ConfigError::no_app_data_dir()};
  fs::path config_dir = *roaming / kAppIdentifier;
  take_over_older_folder(dirs, config_dir);
  auto key = resolve_key(options, dirs);
  if (!key) return Err{std::move(key).error()};
  const WallClock& clock = options.clock ? *options.clock : system_wall_clock();
  // A key that cannot be used leaves the run without keys rather than without a program; the key
  // file stays as it is, since a new key could never open the keys written with the old one.
  std::shared_ptr<LLMConfigManager> manager(
      new LLMConfigManager(std::move(config_dir), std::move(*key), clock, options.before_rename));
  return manager;
}

LLMConfigManager::LLMConfigManager(fs::path config_dir, std::shared_future<std::shared_ptr<const KeySetting>> key,
                                   const WallClock& clock, std::function<void(const fs::path&)> before_rename)
    : config_dir_(std::move(config_dir)), key_(std::move(key)), clock_(clock), before_rename_(std::move(before_rename)) {}

const KeySetting& LLMConfigManager::key() const { return *key_.get(); }

platform::AtomicWriteOptions LLMConfigManager::write_options(unsigned mode) const {
  platform::AtomicWriteOptions options;
  options.mode = mode;
  options.before_rename = before_rename_;
  return options;
}

void LLMConfigManager::record_failure(LoadFailure failure) {
  std::lock_guard lock(failures_mutex_);
  failures_.push_back(std::move(failure));
}

std::vector<LoadFailure> LLMConfigManager::load_failures() const {
  std::lock_guard lock(failures_mutex_);
  return failures_;
}

// The keys the crash reports must never carry. REQUIRES: list_mutex_ held.
void LLMConfigManager::publish_report_secrets_locked() const {
  std::vector<std::string> keys;
  for (const auto& m : models_) {
    if (!m.api_key.empty()) keys.push_back(m.api_key);
  }
  set_report_secrets(keys);
}

KeyStatus LLMConfigManager::key_status() const {
  // A new key file still being made: nothing is known to be wrong yet.
  if (key_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return {};
  const KeySetting& k = key();
  if (!k.cipher) return {KeyStatus::State::KeyUnusable, k.error ? k.error->display_text() : std::string()};
  std::shared_lock lock(list_mutex_);
  if (!sealed_.empty()) return {KeyStatus::State::WrongKey, sealed_problem_};
  return {};
}

KeyHint LLMConfigManager::key_hint(const LLMModelConfig& model) const {
  KeyHint hint;
  if (!model.api_key.empty()) {
    hint.set = true;
    // Only for keys long enough that four characters give little of them away; whole UTF-8
    // characters, counted from the end.
    std::size_t chars = 0, cut = model.api_key.size();
    for (std::size_t i = model.api_key.size(); i-- > 0;) {
      if ((static_cast<unsigned char>(model.api_key[i]) & 0xC0u) == 0x80u) continue;
      if (++chars == 4) cut = i;
    }
    if (chars > 8) hint.last_four = model.api_key.substr(cut);
    return hint;
  }
  std::shared_lock lock(list_mutex_);
  hint.set = sealed_.contains(model.id);
  return hint;
}

Result<void, ConfigError> LLMConfigManager::move_aside(const fs::path& file, const ConfigError& why) {
  const std::uint64_t ms = current_timestamp_ms(clock_);
  for (std::uint64_t k = 0; k < 1000; ++k) {
    const fs::path target = file.parent_path() / (file.filename().string() + ".corrupt-" + std::to_string(ms + k));
    std::error_code ec;
    if (fs::exists(target, ec) || ec) continue;
    fs::rename(file, target, ec);
    if (ec) break;
    record_failure({file, why.display_text(), target});
    return {};
  }
  record_failure({file, why.display_text(), std::nullopt});
  return Err{ConfigError::file_system("cannot move aside " + file.string() + ", which failed to load")};
}

// ---- settings.json

Result<AppSettings, ConfigError> LLMConfigManager::load_settings() const { return copilot::load_settings(config_dir_); }

Result<AppSettings, ConfigError> LLMConfigManager::update_settings(const std::function<void(AppSettings&)>& change) {
  std::lock_guard files(files_mutex_);
  auto settings = copilot::load_settings(config_dir_);
  if (!settings) return Err{std::move(settings).error()};
  change(*settings);
  if (auto saved = save_settings(config_dir_, *settings, write_options(0666)); !saved) return Err{saved.error()};
  return std::move(*settings);
}

Result<bool, ConfigError> LLMConfigManager::load_analytics_enabled() const {
  return copilot::load_analytics_enabled(config_dir_);
}

HotkeySettings LLMConfigManager::get_hotkey_settings() const {
  auto settings = copilot::load_settings(config_dir_);
  return settings ? settings->hotkeys : HotkeySettings{};
}

Result<HotkeySettings, ConfigError> LLMConfigManager::update_hotkey_settings(const HotkeySettings& hotkeys) {
  auto saved = update_settings([&](AppSettings& s) { s.hotkeys = hotkeys; });
  if (!saved) return Err{std::move(saved).error()};
  return saved->hotkeys;
}

// ---- model list and secrets.enc

Result<void, ConfigError> LLMConfigManager::load_secrets() {
  std::lock_guard load(load_mutex_);
  if (!load_done_) {
    auto r = load_secrets_locked();
    load_done_ = true;
    if (!r) load_error_ = r.error();
  }
  if (load_error_) return Err{*load_error_};
  return {};
}

Result<void, ConfigError> LLMConfigManager::load_secrets_locked() {
  const crypto::KeyFileCipher* cipher = key().cipher.get();
  const std::optional<ConfigError>& key_error = key().error;
  std::lock_guard files(files_mutex_);
  auto settings = copilot::load_settings(config_dir_);
  if (!settings) {
    // The list stays empty; the file stays where it is until a save would replace it.
    record_failure({config_dir_ / kSettingsFileName, settings.error().display_text(), std::nullopt});
    return Err{std::move(settings).error()};
  }

  const fs::path secrets_path = config_dir_ / kSecretsFileName;
  SecretsFile secrets;
  std::optional<ConfigError> problem;
  if (file_exists(secrets_path)) {
    auto text = read_text_file(secrets_path);
    if (!text) {
      problem = text.error();
    } else if (auto parsed = parse_secrets_text(*text); !parsed) {
      problem = ConfigError::format(parsed.error());
    } else {
      secrets = std::move(*parsed);
    }
  }

  // A file that cannot be read at all is kept aside before anything can replace it, and the
  // models load without keys.
  bool secrets_safe = true;
  if (problem) secrets_safe = move_aside(secrets_path, *problem).ok();

  // An entry that does not open (another key, a damaged entry) stays as it is, to be written back
  // by every save: the file is sound, and the right key opens it again.
  std::vector<LLMModelConfig> list;
  std::map<std::string, std::string, std::less<>> sealed;
  std::optional<ConfigError> entry_problem;
  list.reserve(settings->llm_models.size());
  for (const auto& stored : settings->llm_models) {
    std::string key;
    if (const std::string* entry = secrets.find(secret_entry_name(stored.id))) {
      auto plain = cipher ? cipher->open(*entry) : Result<std::string, std::string>(Err{std::string()});
      if (plain) {
        key = std::move(*plain);
      } else {
        sealed.emplace(stored.id, *entry);
        if (cipher && !entry_problem) entry_problem = ConfigError::encryption(plain.error());
      }
    }
    list.push_back(with_api_key(stored, std::move(key)));
  }
  {
    std::unique_lock lock(list_mutex_);
    models_ = std::move(list);
    sealed_ = std::move(sealed);
    sealed_problem_ = entry_problem ? entry_problem->display_text() : std::string();
    publish_report_secrets_locked();
  }
  secrets_file_loaded_ = secrets_safe;
  if (problem) return Err{*problem};
  if (entry_problem) {
    record_failure({secrets_path, entry_problem->display_text(), std::nullopt});
    return Err{*entry_problem};
  }
  if (!cipher && key_error) return Err{*key_error};
  return {};
}

Result<void, ConfigError> LLMConfigManager::save_models() {
  (void)load_secrets();  // never save over stored models that were not read yet
  // Waits for a new key file to be on the disk before anything is sealed with its key.
  const crypto::KeyFileCipher* cipher = key().cipher.get();
  const std::optional<ConfigError>& key_error = key().error;
  std::lock_guard files(files_mutex_);

  std::vector<StoredModelConfig> stored;
  SecretsFile secrets;
  bool unsaved_key = false;  // a key that only this run holds, without a cipher to seal it
  {
    std::shared_lock lock(list_mutex_);
    stored.reserve(models_.size());
    for (const auto& m : models_) {
      stored.push_back(to_stored(m));
      if (m.api_key.empty()) {
        if (auto kept = sealed_.find(m.id); kept != sealed_.end()) secrets.set(secret_entry_name(m.id), kept->second);
        continue;
      }
      if (!cipher) {
        unsaved_key = true;
        continue;
      }
      auto entry = cipher->seal(m.api_key);
      if (!entry) return Err{ConfigError::encryption(entry.error())};
      secrets.set(secret_entry_name(m.id), std::move(*entry));
    }
  }

  const fs::path settings_path = config_dir_ / kSettingsFileName;
  const fs::path secrets_path = config_dir_ / kSecretsFileName;
  auto settings = copilot::load_settings(config_dir_);
  AppSettings base;
  if (settings) {
    base = std::move(*settings);
  } else if (auto moved = move_aside(settings_path, settings.error()); !moved) {
    return Err{std::move(moved).error()};
  }
  if (!secrets_file_loaded_ && file_exists(secrets_path)) {
    // Not read at start-up (settings.json had failed), so it may hold the only copy of the keys.
    const ConfigError why = load_error_ ? *load_error_ : ConfigError::file_system("not loaded");
    if (auto moved = move_aside(secrets_path, why); !moved) {
      return Err{std::move(moved).error()};
    }
  }
  base.llm_models = std::move(stored);
  if (auto saved = save_settings(config_dir_, base, write_options(0666)); !saved) return Err{saved.error()};

  if (!cipher) {
    // Nothing can be sealed, and what the file holds may open with the right key: leave it.
    if (unsaved_key) {
      return Err{ConfigError::encryption("the API key was not saved: " +
                                         (key_error ? key_error->detail : std::string("no key")))};
    }
    return {};
  }
  // Entries that are not API keys (the MCP token) stay as they are.
  if (secrets_file_loaded_) {
    if (auto on_disk = read_secrets_file_locked(); on_disk.ok()) {
      for (auto& [name, text] : on_disk->keys) {
        if (!name.starts_with(secret_entry_name(""))) secrets.set(name, text);
      }
    }
  }
  if (auto ec = platform::create_private_folders(config_dir_)) return Err{ConfigError::file_system(ec)};
  if (auto written = platform::write_file_atomically(secrets_path, secrets_text(secrets), write_options(0600));
      !written) {
    return Err{ConfigError::file_system(written.error())};
  }
  secrets_file_loaded_ = true;
  return {};
}

Result<SecretsFile, ConfigError> LLMConfigManager::read_secrets_file_locked() const {
  const fs::path secrets_path = config_dir_ / kSecretsFileName;
  if (!file_exists(secrets_path)) return SecretsFile{};
  auto text = read_text_file(secrets_path);
  if (!text) return Err{std::move(text).error()};
  auto parsed = parse_secrets_text(*text);
  if (!parsed) return Err{ConfigError::format(parsed.error())};
  return std::move(*parsed);
}

Result<std::optional<std::string>, ConfigError> LLMConfigManager::load_named_secret(std::string_view name) {
  const crypto::KeyFileCipher* cipher = key().cipher.get();
  const std::optional<ConfigError>& key_error = key().error;
  std::lock_guard files(files_mutex_);
  if (!cipher) return Err{key_error ? *key_error : ConfigError::encryption("no key")};
  auto file = read_secrets_file_locked();
  if (!file) return Err{std::move(file).error()};
  const std::string* entry = file->find(name);
  if (!entry) return std::optional<std::string>();
  auto plain = cipher->open(*entry);
  if (!plain) return Err{ConfigError::encryption(plain.error())};
  return std::optional<std::string>(std::move(*plain));
}

Result<void, ConfigError> LLMConfigManager::save_named_secret(std::string_view name, std::string_view value) {
  (void)load_secrets();  // the API keys on disk are known before the file is rewritten
  const crypto::KeyFileCipher* cipher = key().cipher.get();
  const std::optional<ConfigError>& key_error = key().error;
  std::lock_guard files(files_mutex_);
  if (!cipher) return Err{key_error ? *key_error : ConfigError::encryption("no key")};
  auto file = read_secrets_file_locked();
  if (!file) return Err{std::move(file).error()};
  auto entry = cipher->seal(value);
  if (!entry) return Err{ConfigError::encryption(entry.error())};
  file->set(std::string(name), std::move(*entry));
  if (auto ec = platform::create_private_folders(config_dir_)) return Err{ConfigError::file_system(ec)};
  if (auto written =
          platform::write_file_atomically(config_dir_ / kSecretsFileName, secrets_text(*file), write_options(0600));
      !written) {
    return Err{ConfigError::file_system(written.error())};
  }
  return {};
}

std::vector<LLMModelConfig> LLMConfigManager::get_models() const {
  std::shared_lock lock(list_mutex_);
  return models_;
}

std::optional<LLMModelConfig> LLMConfigManager::get_default_model() const {
  std::shared_lock lock(list_mutex_);
  for (const auto& m : models_) {
    if (m.is_default) return m;
  }
  if (!models_.empty()) return models_.front();
  return std::nullopt;
}

Result<LLMModelConfig, ConfigError> LLMConfigManager::add_model(LLMModelConfig model,
                                                                 const std::optional<std::string>& key_from) {
  (void)load_secrets();
  if (model.id.empty()) model.id = new_uuid_v4();
  {
    std::unique_lock lock(list_mutex_);
    std::optional<std::string> sealed_copy;
    if (key_from && model.api_key.empty()) {
      auto source = std::find_if(models_.begin(), models_.end(), [&](const auto& m) { return m.id == *key_from; });
      if (source != models_.end()) model.api_key = source->api_key;
      if (auto kept = sealed_.find(*key_from); kept != sealed_.end() && model.api_key.empty()) {
        sealed_copy = kept->second;
      }
    }
    if (sealed_copy) {
      sealed_[model.id] = std::move(*sealed_copy);
    } else {
      sealed_.erase(model.id);
    }
    if (models_.empty()) model.is_default = true;
    auto same = std::find_if(models_.begin(), models_.end(), [&](const auto& m) { return m.id == model.id; });
    if (same != models_.end()) {
      *same = model;
    } else {
      models_.push_back(model);
    }
    publish_report_secrets_locked();
  }
  if (auto saved = save_models(); !saved) return Err{std::move(saved).error()};
  return model;
}

Result<LLMModelConfig, ConfigError> LLMConfigManager::update_model(const LLMModelConfig& model, bool keep_key) {
  (void)load_secrets();
  LLMModelConfig stored = model;
  {
    std::unique_lock lock(list_mutex_);
    auto same = std::find_if(models_.begin(), models_.end(), [&](const auto& m) { return m.id == model.id; });
    if (same == models_.end()) return Err{ConfigError::model_not_found(model.id)};
    if (keep_key) {
      stored.api_key = same->api_key;
    } else {
      sealed_.erase(model.id);
    }
    *same = stored;
    publish_report_secrets_locked();
  }
  if (auto saved = save_models(); !saved) return Err{std::move(saved).error()};
  return stored;
}

Result<bool, ConfigError> LLMConfigManager::record_validation(const std::string& id, bool validated,
                                                            std::string last_validated,
                                                            std::optional<bool> tool_calls) {
  (void)load_secrets();
  {
    std::unique_lock lock(list_mutex_);
    auto same = std::find_if(models_.begin(), models_.end(), [&](const auto& m) { return m.id == id; });
    if (same == models_.end()) return false;
    same->validated = validated;
    same->last_validated = std::move(last_validated);
    if (tool_calls) same->tool_calls = tool_calls;
  }
  if (auto saved = save_models(); !saved) return Err{std::move(saved).error()};
  return true;
}

Result<bool, ConfigError> LLMConfigManager::delete_model(const std::string& id) {
  (void)load_secrets();
  bool removed = false;
  {
    std::unique_lock lock(list_mutex_);
    auto first = std::find_if(models_.begin(), models_.end(), [&](const auto& m) { return m.id == id; });
    if (first != models_.end()) {
      const bool was_default = first->is_default;
      std::erase_if(models_, [&](const auto& m) { return m.id == id; });
      sealed_.erase(id);
      publish_report_secrets_locked();
      removed = true;
      if (was_default && !models_.empty()) models_.front().is_default = true;
    }
  }
  if (!removed) return false;
  if (auto saved = save_models(); !saved) return Err{std::move(saved).error()};
  return true;
}

Result<void, ConfigError> LLMConfigManager::set_default_model(const std::string& id) {
  (void)load_secrets();
  {
    std::unique_lock lock(list_mutex_);
    const bool found = std::any_of(models_.begin(), models_.end(), [&](const auto& m) { return m.id == id; });
    if (!found) return Err{ConfigError::model_not_found(id)};
    for (auto& m : models_) m.is_default = m.id == id;
  }
  return save_models();
}

}  // namespace drovelith::copilot
