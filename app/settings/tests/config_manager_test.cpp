/*
 * Runs LLMConfigManager against real files in a temporary folder, covering how it finds its
 * folders, obtains its key, seals API keys into secrets.enc beside settings.json, and copes with
 * damaged files, failed writes and overlapping writers. The fixture places simulated roaming and
 * local folders inside the temporary one and fixes the clock, so paths and the names of files set
 * aside are known in advance. The usual path is to plant files or save through one manager, then
 * build a second over the same folders and compare what it holds. Creating a manager does not fill
 * its model list, so load_secrets or a model change has to come before get_models shows stored
 * models.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/settings/config_manager.hpp"
#include "app/settings/secrets_file.hpp"
#include "app/settings/key_file_cipher.hpp"
#include "platform/file_io.hpp"
#include "platform/protected_file.hpp"
#include "platform/sim/app_data_dir.hpp"
#include "platform/sim/temp_folder.hpp"
#include "tests/support/temp_configuration.hpp"
#include "tests/support/temp_environment.hpp"

namespace fs = std::filesystem;
namespace json = drovelith::json;
using namespace drovelith::copilot;
using drovelith::FixedWallClock;
using drovelith::platform::read_whole_file;
using drovelith::platform::SimAppDataDirs;
using drovelith::platform::TempFolder;
// Passed as the key setting by options(), so a test that leaves it in place works without a key
// file.
constexpr const char* kKeyHex = drovelith::testing::kTestSecretsKeyHex;

namespace {

// Milliseconds since the epoch. The number becomes the suffix of files set aside, as in
// secrets.enc.corrupt-1700000000123.
constexpr std::uint64_t kNowMs = 1700000000123;

// GoogleTest builds a new fixture object for each test, so tests share no files. Cases looped over
// inside one test do share the folder and have to reset it themselves.
class ConfigManagerTest : public ::testing::Test {
 protected:
  // Has to stay the first member: dirs is initialised from tmp.path(), and members are built in
  // the order of their declaration and destroyed in reverse.
  TempFolder tmp;
  // The first path is the roaming folder, where the configuration lives; the second is the local
  // one, where the key file goes.
  SimAppDataDirs dirs{tmp.path() / "roaming", tmp.path() / "local"};
  FixedWallClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs))};

  // dirs and clock are handed over as plain pointers to fixture members, which outlive the body of
  // the test. A test that points dirs at its own object has to keep that object in scope while it
  // uses the manager.
  LLMConfigManager::Options options() const {
    LLMConfigManager::Options o;
    o.dirs = &dirs;
    o.secrets_key_hex = kKeyHex;
    o.clock = &clock;
    return o;
  }
  // For tests in which creation has to succeed. A failure is recorded and null comes back, since
  // ASSERT macros need a function returning void; tests that expect an error call create
  // themselves.
  std::shared_ptr<LLMConfigManager> make(LLMConfigManager::Options o) {
    auto m = LLMConfigManager::create(o);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().display_text());
    return m.ok() ? *m : nullptr;
  }
  std::shared_ptr<LLMConfigManager> make() { return make(options()); }
  // Only computes the path, so it can also be used to check that the folder does not exist.
  fs::path config() const { return tmp.path() / "roaming" / "cn.drovelith.desktop"; }
  fs::path older() const { return tmp.path() / "roaming" / "cn.drovelith.app"; }
  // A read that fails for whatever reason gives the same marker, which lets one comparison check
  // either contents or absence.
  std::string file(const fs::path& p) const {
    auto r = read_whole_file(p);
    return r.ok() ? *r : std::string("<missing>");
  }
  // Creates the parent folders first, so a test can plant a file before a manager has made its
  // folder. The ASSERT leaves only this helper; the test itself goes on with the failure recorded.
  void put(const fs::path& p, std::string_view bytes) const {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(drovelith::platform::write_file_atomically(p, bytes).ok());
  }
  // The key file as the program reads it: plain on Linux, unsealed for this user on Windows.
  std::string key_file_text(const fs::path& p) const {
    // Two layers have to be passed: the read can fail, and a successful read can still hold no
    // value. Both give the marker.
    auto r = drovelith::platform::read_protected_file(p);
    return r.ok() && *r ? **r : std::string("<missing>");
  }
  // A key file as an earlier run would have left it.
  void put_key_file(const fs::path& p, std::string_view text) const {
    // An earlier case may have left a key file here, so it is removed and the create starts from
    // an empty place.
    fs::remove(p);
    ASSERT_TRUE(drovelith::platform::create_protected_file(p, text).ok());
  }
  // An entry of the test key, as a save would write it.
  static std::string entry(std::string_view key) {
    // Sealing draws a fresh nonce, so two calls with the same key give different texts. Keep the
    // returned text if it is to be compared later.
    drovelith::crypto::KeyFileCipher cipher(*drovelith::crypto::parse_secret_key_hex(kKeyHex));
    return *cipher.seal(key);
  }
};

// Only id and key vary between tests; the other fields are fixed so that whole models can be
// compared for equality.
LLMModelConfig model(std::string id, std::string key) {
  LLMModelConfig m;
  m.id = std::move(id);
  // Built from m.id, not id, which has been moved from by now.
  m.name = "Model " + m.id;
  m.provider = "openai";
  m.model = "gpt-4o";
  m.api_key = std::move(key);
  return m;
}

// Flattens models to texts such as "a=sk-a", or "b=" when the key is empty, so one comparison
// checks ids, keys and their order.
std::vector<std::string> keys_of(const std::vector<LLMModelConfig>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id + "=" + m.api_key);
  return out;
}

// Only this user may read the file. On Linux its mode says so; on Windows the user's profile
// keeps its files to the user, and the key file is sealed for the user besides.
void expect_mode(const fs::path& p, unsigned mode) {
#ifdef _WIN32
  (void)mode;
  // There are no mode bits to compare here, so only the file's existence is checked.
  EXPECT_TRUE(fs::exists(p)) << p;
#else
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits: a regular file with st_mode 0100600 compares as 0600.
  EXPECT_EQ(st.st_mode & 0777, mode) << p;
#endif
}

// Each kind has its own prefix, and a format error adds its position. An empty detail still keeps
// the prefix, as the empty model id shows.
TEST(ConfigErrorText, DisplayTexts) {
  struct Case {
    ConfigError error;
    const char* text;
  } cases[] = {
      {ConfigError::file_system("No such file or directory"), "文件系统错误: No such file or directory"},
      {ConfigError::format(json::Error{"trailing characters", 2, 3}), "配置格式错误: trailing characters at line 2 column 3"},
      {ConfigError::model_not_found("m-1"), "模型未找到: m-1"},
      {ConfigError::model_not_found(""), "模型未找到: "},
      {ConfigError::no_app_data_dir(), "无法获取应用数据目录"},
      {ConfigError::encryption("Decryption failed"), "加密错误: Decryption failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display_text(), c.text);
}

TEST_F(ConfigManagerTest, CreationFindsTheFolderAndStartsEmpty) {
  auto m = make();
  // The path is settled at creation although the folder does not exist yet.
  EXPECT_EQ(m->config_dir(), config());
  EXPECT_FALSE(fs::exists(config()));  // neither created nor read
  EXPECT_TRUE(m->get_models().empty());
  EXPECT_FALSE(m->get_default_model().has_value());

  // Without a roaming folder there is no place for the configuration, so creation itself fails
  // instead of giving a manager that cannot save.
  SimAppDataDirs none(std::nullopt, tmp.path() / "local");
  auto o = options();
  o.dirs = &none;
  auto failed = LLMConfigManager::create(o);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display_text(), "无法获取应用数据目录");
}

// settings.json decides whether anything is taken over: it has to exist in the older folder and be
// absent from the new one. Only then is secrets.enc copied too, and not over one already there. In
// the last case settings.json is copied while "new secrets" stays.
TEST_F(ConfigManagerTest, TakeOverFromTheOlderFolder) {
  struct Case {
    const char* name;
    bool older_settings, older_secrets, new_settings, new_secrets;
    const char* settings_after;  // contents of the configuration folder afterwards
    const char* secrets_after;
  } cases[] = {
      {"both copied", true, true, false, false, "old settings", "old secrets"},
      {"settings present: nothing copied", true, true, true, false, "new settings", "<missing>"},
      {"only older secrets: nothing copied", false, true, false, false, "<missing>", "<missing>"},
      {"new secrets kept, settings copied", true, true, false, true, "old settings", "new secrets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same temporary folder, so files from the previous one have to go first.
    fs::remove_all(tmp.path() / "roaming");
    if (c.older_settings) put(older() / "settings.json", "old settings");
    if (c.older_secrets) put(older() / "secrets.enc", "old secrets");
    if (c.new_settings) put(config() / "settings.json", "new settings");
    if (c.new_secrets) put(config() / "secrets.enc", "new secrets");
    // Creation alone does the take-over, with no load. The planted texts are not JSON, so this
    // also shows that the files are copied without being parsed.
    auto m = make();
    EXPECT_EQ(file(config() / "settings.json"), c.settings_after);
    EXPECT_EQ(file(config() / "secrets.enc"), c.secrets_after);
    // The older folder is only ever read.
    EXPECT_EQ(file(older() / "settings.json"), c.older_settings ? "old settings" : "<missing>");
    EXPECT_EQ(file(older() / "secrets.enc"), c.older_secrets ? "old secrets" : "<missing>");
  }
  // Nothing is created when there is nothing to take over.
  fs::remove_all(tmp.path() / "roaming");
  // Older secrets without older settings do not start a take-over, so even the new folder must not
  // appear.
  put(older() / "secrets.enc", "old secrets");
  make();
  EXPECT_FALSE(fs::exists(config()));
}

TEST_F(ConfigManagerTest, TakenOverFilesLoadWithTheInstallationsKey) {
  // An installation that keeps its key keeps reading the key file it takes over.
  {
    // A separate roaming folder keeps the writer's files away from the one under test, so the
    // take-over below finds no new settings.json in its way.
    SimAppDataDirs older_dirs(tmp.path() / "old-roaming", tmp.path() / "local");
    auto o = options();
    o.dirs = &older_dirs;
    auto writer = make(o);
    ASSERT_TRUE(writer->add_model(model("a", "sk-a")).ok());
    fs::create_directories(older());
    // The writer saves under the current folder name; copying its files to the older name makes
    // them look like an older installation's.
    for (const auto& e : fs::directory_iterator(tmp.path() / "old-roaming" / "cn.drovelith.desktop")) {
      fs::copy_file(e.path(), older() / e.path().filename());
    }
  }
  // Creation copies both files, and the load can open the entry because options() gives the same
  // key the writer used.
  auto m = make();
  ASSERT_TRUE(m->load_secrets().ok());
  EXPECT_EQ(keys_of(m->get_models()), std::vector<std::string>{"a=sk-a"});
}

TEST_F(ConfigManagerTest, KeySettingWinsAndAMalformedOneIsReported) {
  {
    // The inner scope ends this manager, so the next one has to get the key from the stored file
    // and not from memory.
    auto m = make();
    ASSERT_TRUE(m->add_model(model("a", "sk-a")).ok());
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "local"));  // no key file when the setting is given

  auto again = make();
  ASSERT_TRUE(again->load_secrets().ok());
  EXPECT_EQ(keys_of(again->get_models()), std::vector<std::string>{"a=sk-a"});

  // In order: no characters, 3, 62, 66, and 64 with a letter that is no hexadecimal digit at
  // offset 5. An empty text given through Options is malformed, whereas an empty environment
  // variable counts as unset.
  const std::string bad_inputs[] = {"", "xyz", std::string(kKeyHex).substr(2), std::string(kKeyHex) + "00",
                                    std::string(kKeyHex).replace(5, 1, "z")};
  for (const auto& bad : bad_inputs) {
    auto o = options();
    o.secrets_key_hex = bad;
    auto r = LLMConfigManager::create(o);  // a run without keys, not no run
    ASSERT_TRUE(r.ok()) << bad;
    const KeyStatus status = (*r)->key_status();
    EXPECT_EQ(status.state, KeyStatus::State::KeyUnusable);
    // rfind with position 0 tests for a prefix. The rest of the message differs with the input, so
    // only the common start is compared.
    EXPECT_EQ(status.detail.rfind("加密错误: DROVELITH_SECRETS_KEY is malformed: the key must be 64 "
                                  "hexadecimal digits",
                                  0),
              0u)
        << status.detail;
    // The message must not give away part of the key, so the first 8 characters of the input may
    // not appear in it. Short inputs are skipped; an empty one would be found in any text.
    if (bad.size() > 4) {
      EXPECT_EQ(status.detail.find(bad.substr(0, 8)), std::string::npos);
    }
  }
}

TEST_F(ConfigManagerTest, PerUserKeyFileIsMadeOnceAndKeptOutsideTheConfigurationFolder) {
  auto o = options();
  // With no key setting the manager turns to the key file in the local folder.
  o.secrets_key_hex.reset();
  {
    auto m = make(o);
    ASSERT_TRUE(m->add_model(model("a", "sk-a")).ok());
  }
  const fs::path key_file = tmp.path() / "local" / "cn.drovelith.desktop" / "secrets.key";
  const std::string key_text = key_file_text(key_file);
#ifdef _WIN32
  EXPECT_EQ(file(key_file).find(key_text.substr(0, 64)), std::string::npos);  // sealed
#endif
  // 64 hexadecimal digits and a newline. The searches below use the first 64 characters, because
  // the newline would keep a bare copy of the key from matching.
  ASSERT_EQ(key_text.size(), 65u);
  EXPECT_EQ(key_text.back(), '\n');
  EXPECT_TRUE(drovelith::crypto::parse_secret_key_hex(key_text.substr(0, 64)).ok());
  // The key is protected twice: the file is readable and writable for its owner alone, and its
  // folder can be entered by its owner alone.
  expect_mode(key_file, 0600);
  expect_mode(key_file.parent_path(), 0700);
  EXPECT_FALSE(fs::exists(config() / "secrets.key"));
  // Nothing in the configuration folder holds the key.
  for (const auto& e : fs::directory_iterator(config())) {
    EXPECT_EQ(file(e.path()).find(key_text.substr(0, 64)), std::string::npos) << e.path();
  }

  auto again = make(o);
  ASSERT_TRUE(again->load_secrets().ok());
  EXPECT_EQ(keys_of(again->get_models()), std::vector<std::string>{"a=sk-a"});
  // A second start must read the file, not make a new key, or the entries sealed with the first
  // key could no longer be opened.
  EXPECT_EQ(key_file_text(key_file), key_text);

  // The key file's key is the installation's key: the same 64 digits as the setting read it too.
  auto as_setting = options();
  as_setting.secrets_key_hex = key_text.substr(0, 64);
  auto third = make(as_setting);
  ASSERT_TRUE(third->load_secrets().ok());
  EXPECT_EQ(keys_of(third->get_models()), std::vector<std::string>{"a=sk-a"});
}

// A first start makes the key file on a thread of its own, so that its syncs to the disk do not
// hold the start up; nothing is sealed with the new key until the file holds it.
TEST_F(ConfigManagerTest, ANewKeyFileIsMadeBesideTheStartAndBeforeAnyKeyIsSealed) {
  // The test decides through this promise when the key file may be written. The shared future can
  // be copied into the hook, which holds its own copy.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto o = options();
  o.secrets_key_hex.reset();
  // The wait is bounded because create might wait for this hook: the release further down would
  // then not be reached. After 10 seconds create would return and miss the 5 second limit, so the
  // test fails instead of hanging.
  o.before_key_file = [released] { (void)released.wait_for(std::chrono::seconds(10)); };
  const fs::path key_file = tmp.path() / "local" / "cn.drovelith.desktop" / "secrets.key";

  const auto started = std::chrono::steady_clock::now();
  auto m = make(o);
  ASSERT_TRUE(m);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "create waited for the key file";
  EXPECT_FALSE(fs::exists(key_file));
  // The new key already counts as good while its file is still being made; only operations that
  // need the file have to wait.
  EXPECT_EQ(m->key_status().state, KeyStatus::State::Ok);

  // The save runs on another thread since it is expected to block. A timeout after 200 ms is the
  // wanted result: add_model is still waiting for the key file.
  auto saved = std::async(std::launch::async, [&] { return m->add_model(model("a", "sk-a")); });
  EXPECT_EQ(saved.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(config() / "secrets.enc")) << "a key was sealed before its key file existed";
  // Lets the key file be written, after which the waiting save can seal its key and finish.
  release.set_value();
  ASSERT_TRUE(saved.get().ok());
  const std::string key_text = key_file_text(key_file);
  ASSERT_EQ(key_text.size(), 65u);

  // The hook is in these options too, but its future is ready by now and no longer delays
  // anything. The unchanged file text shows that the key was not made anew.
  auto again = make(o);
  ASSERT_TRUE(again->load_secrets().ok());
  EXPECT_EQ(keys_of(again->get_models()), std::vector<std::string>{"a=sk-a"});
  EXPECT_EQ(key_file_text(key_file), key_text);
}

TEST_F(ConfigManagerTest, MalformedKeyFileIsReportedAndIsLeftAlone) {
  auto o = options();
  o.secrets_key_hex.reset();
  const fs::path key_file = tmp.path() / "local" / "cn.drovelith.desktop" / "secrets.key";
  // 16 digits and 10 further characters, hence the 26 in the message. The message names the file
  // and the length but not the contents.
  put_key_file(key_file, "0123456789abcdef-not-a-key");
  auto r = LLMConfigManager::create(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->key_status().detail, "加密错误: the key file " + key_file.string() +
                                           " is malformed: the key must be 64 hexadecimal digits, got 26 characters");
  EXPECT_EQ(key_file_text(key_file), "0123456789abcdef-not-a-key");

  // A missing local folder is a harder failure than a bad key file: without a key setting there is
  // nowhere to keep a key, so create returns an error and no manager.
  SimAppDataDirs no_local(tmp.path() / "roaming", std::nullopt);
  o.dirs = &no_local;
  auto no_dir = LLMConfigManager::create(o);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().kind, ConfigError::Kind::NoAppDataDir);
}

#ifndef _WIN32
// The XDG folders; the Windows known folders are the platform suite's.
TEST_F(ConfigManagerTest, EnvironmentSettingAndSystemFolders) {
  // create without options reads the process environment, so both XDG folders are pointed into the
  // temporary folder to keep the test away from the user's own files.
  drovelith::testing::TempEnvironment env;
  env.set("XDG_CONFIG_HOME", (tmp.path() / "xdg-config").string());
  env.set("XDG_DATA_HOME", (tmp.path() / "xdg-data").string());
  env.set("DROVELITH_SECRETS_KEY", kKeyHex);
  auto m = LLMConfigManager::create();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->config_dir(), tmp.path() / "xdg-config" / "cn.drovelith.desktop");
  EXPECT_FALSE(fs::exists(tmp.path() / "xdg-data"));  // the environment's key wins over the key file

  // The same text as a key file would be reported with the file's path; here the message names the
  // variable, so the user knows which source to correct.
  env.set("DROVELITH_SECRETS_KEY", "not-hex");
  auto bad = LLMConfigManager::create();  // a run without keys, not no run at all
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ((*bad)->key_status().state, KeyStatus::State::KeyUnusable);
  EXPECT_EQ((*bad)->key_status().detail,
            "加密错误: DROVELITH_SECRETS_KEY is malformed: the key must be 64 hexadecimal digits, got 7 characters");

  env.set("DROVELITH_SECRETS_KEY", "");  // an empty value counts as unset
  auto from_file = LLMConfigManager::create();
  ASSERT_TRUE(from_file.ok());
  (void)(*from_file)->load_secrets();  // which waits for the new key file
  EXPECT_TRUE(fs::exists(tmp.path() / "xdg-data" / "cn.drovelith.desktop" / "secrets.key"));
}
#endif

// One model in three has no key, so the two files must differ in length: three models in
// settings.json, two entries in secrets.enc.
TEST_F(ConfigManagerTest, SaveWritesModelsWithoutKeysAndEncryptsEachKey) {
  // Values that no model save sets itself; if they are still there afterwards, the save changed
  // only the model list within the existing settings.
  put(config() / "settings.json", R"({"version": 7, "appearance": {"theme": "light"}})");
  auto m = make();
  ASSERT_TRUE(m->add_model(model("a", "sk-a")).ok());
  ASSERT_TRUE(m->add_model(model("b", "")).ok());
  ASSERT_TRUE(m->add_model(model("c", "sk-c-密钥")).ok());

  auto settings = load_settings(config());
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->version, 7u);  // every other part travels through unchanged
  EXPECT_EQ(settings->appearance.theme, "light");
  ASSERT_EQ(settings->llm_models.size(), 3u);
  // The test's keys all start with "sk-", so one search covers them.
  EXPECT_EQ(file(config() / "settings.json").find("sk-"), std::string::npos);

  const std::string first = file(config() / "secrets.enc");
  auto secrets = parse_secrets_text(first);
  ASSERT_TRUE(secrets.ok()) << secrets.error().text();
  EXPECT_EQ(secrets->version, 1u);
  ASSERT_EQ(secrets->keys.size(), 2u);  // no entry for the empty key
  // Opens the entries with a cipher of its own, so the check does not depend on the manager
  // reading back what it wrote.
  drovelith::crypto::KeyFileCipher cipher(*drovelith::crypto::parse_secret_key_hex(kKeyHex));
  EXPECT_EQ(*cipher.open(*secrets->find("llm_a")), "sk-a");
  EXPECT_EQ(*cipher.open(*secrets->find("llm_c")), "sk-c-密钥");
  // An empty key leaves no entry at all, and find reports that with null.
  EXPECT_EQ(secrets->find("llm_b"), nullptr);
  EXPECT_EQ(first.find("sk-"), std::string::npos);
  expect_mode(config() / "secrets.enc", 0600);
  // Writing the parsed file out again has to give the same bytes, so parsing loses nothing and the
  // layout is fixed.
  EXPECT_EQ(secrets_text(*secrets), first);

  // Every save draws fresh nonces; both files load to the same keys.
  ASSERT_TRUE(m->save_models().ok());
  auto second = parse_secrets_text(file(config() / "secrets.enc"));
  EXPECT_NE(*second->find("llm_a"), *secrets->find("llm_a"));
  auto reloaded = make();
  ASSERT_TRUE(reloaded->load_secrets().ok());
  // Compares whole models and not just ids and keys, so a field lost on the way through
  // settings.json shows up too.
  EXPECT_EQ(reloaded->get_models(), m->get_models());
  EXPECT_TRUE(m->load_failures().empty());
}

// Pins the exact text of the file, so a change in spacing or order is noticed. The entries are
// fixed texts because freshly sealed ones would differ on every run.
TEST_F(ConfigManagerTest, SecretsFileLayoutIsGoldenText) {
  SecretsFile f;
  f.set("llm_a", "ZGVmZ2hpamtsbW5vO3DzEhyaIrMOU23b7lBcynr7Z2joCJYUxLNnduXJF4nW4jDN/YkL5Q==");
  f.set("llm_b", "ZGVmZ2hpamtsbW5vrbRYj+tMe06EsuQ5VLTtu8YwIQ8gzSL2QoohvBNWKA==");
  EXPECT_EQ(secrets_text(f), *read_whole_file(fs::path(DROVELITH_CONFIG_GOLDEN_DIR) / "secrets_layout.enc"));
  EXPECT_EQ(secrets_text(SecretsFile{}), *read_whole_file(fs::path(DROVELITH_CONFIG_GOLDEN_DIR) / "secrets_empty.enc"));
}

// Covers what the parser accepts and how a refused file is handled. Accepted are any version
// number, unknown extra fields, either order of the fields, and an array of version and keys in
// place of the object. A refused file leaves the models without keys and is moved aside.
TEST_F(ConfigManagerTest, LoadSecretsFileForms) {
  const std::string good_a = entry("sk-a");
  const std::string good_b = entry("sk-b");
  // Columns in the expected failures count from 1 and point at the character where parsing
  // stopped: in the text that is cut short, the opening brace of the map is the 24th and last
  // character.
  struct Case {
    const char* name;
    std::optional<std::string> secrets;  // empty: no secrets.enc
    std::vector<std::string> loaded;
    std::string failure;  // display text, or empty for success
  } cases[] = {
      {"no key file", std::nullopt, {"a=", "b="}, ""},
      {"empty map", R"({"version": 1, "keys": {}})", {"a=", "b="}, ""},
      {"any version", R"({"version": 7, "keys": {"llm_a": ")" + good_a + R"("}})", {"a=sk-a", "b="}, ""},
      {"array form", R"([1, {"llm_b": ")" + good_b + R"("}])", {"a=", "b=sk-b"}, ""},
      {"unknown entry ignored", R"({"version": 1, "keys": {"llm_zz": ")" + good_a + R"(", "llm_b": ")" + good_b + R"("}})",
       {"a=", "b=sk-b"}, ""},
      {"both keys", R"({"keys": {"llm_a": ")" + good_a + R"("}, "version": 1, "extra": 0})", {"a=sk-a", "b="}, ""},
      {"no version", R"({"keys": {}})", {"a=", "b="}, "配置格式错误: missing field `version` at line 1 column 12"},
      {"cut short", R"({"version": 1, "keys": {)", {"a=", "b="},
       "配置格式错误: EOF while parsing an object at line 1 column 24"},
      {"entry not a text", R"({"version": 1, "keys": {"llm_a": 5}})", {"a=", "b="},
       "配置格式错误: invalid type: integer `5`, expected a string at line 1 column 34"},
      {"keys not a map", R"({"version": 1, "keys": ["x"]})", {"a=", "b="},
       "配置格式错误: invalid type: sequence, expected a map at line 1 column 24"},
      {"array too short", R"([1])", {"a=", "b="},
       "配置格式错误: invalid length 1, expected struct SecretsFile with 2 elements at line 1 column 3"},
      {"not UTF-8", std::string("{\"version\": 1, \"keys\": {\"llm_a\": \"\xff\"}}"), {"a=", "b="},
       "文件系统错误: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config());
    // Both models are always in settings.json, so a case whose secrets fail still has to show
    // them, as "a=" and "b=".
    put(config() / "settings.json",
        R"({"llmModels": [{"id": "a", "name": "A", "provider": "openai", "model": "x"},
                          {"id": "b", "name": "B", "provider": "openai", "model": "y"}]})");
    if (c.secrets) put(config() / "secrets.enc", *c.secrets);
    auto m = make();
    auto loaded = m->load_secrets();
    EXPECT_EQ(keys_of(m->get_models()), c.loaded);
    if (c.failure.empty()) {
      EXPECT_TRUE(loaded.ok()) << loaded.error().display_text();
      EXPECT_TRUE(m->load_failures().empty());
      if (c.secrets) {
        // A successful load must not rewrite the file, not even when its form differs from what a
        // save would write.
        EXPECT_EQ(file(config() / "secrets.enc"), *c.secrets);
      }
      continue;
    }
    // The file that failed is kept aside, byte for byte, before anything can overwrite it.
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().display_text(), c.failure);
    // Built from the fixed clock, so the name is known exactly.
    const fs::path aside = config() / ("secrets.enc.corrupt-" + std::to_string(kNowMs));
    EXPECT_EQ(file(aside), *c.secrets);
    // The file was moved, not copied, so the name is free for the next save.
    EXPECT_FALSE(fs::exists(config() / "secrets.enc"));
    // The failure is reported twice: as the result of load_secrets, and in load_failures together
    // with the place the file went to.
    ASSERT_EQ(m->load_failures().size(), 1u);
    EXPECT_EQ(m->load_failures()[0].error, c.failure);
    EXPECT_EQ(m->load_failures()[0].moved_to, aside);

    // The next save writes the keys that did load; the aside file stays as it was.
    ASSERT_TRUE(m->save_models().ok());
    EXPECT_EQ(file(aside), *c.secrets);
    auto reloaded = make();
    ASSERT_TRUE(reloaded->load_secrets().ok());
    EXPECT_EQ(keys_of(reloaded->get_models()), c.loaded);
  }
}

// Another installation's key (valid, but not the one the file was written with) or a damaged
// entry: the file is sound and stays as it is, the models load without those keys, and the
// entries survive later saves until the right key reads them again.
TEST_F(ConfigManagerTest, EntriesThatDoNotOpenAreKeptUntouched) {
  // 64 valid digits, so this key passes the format check and fails only when an entry is opened.
  const std::string other_key = std::string(63, '0') + "1";
  auto right = make();
  ASSERT_TRUE(right->add_model(model("a", "sk-a-0123456789")).ok());
  ASSERT_TRUE(right->add_model(model("b", "sk-b-0123456789")).ok());
  const std::string written = file(config() / "secrets.enc");
  std::string damaged_b = written;  // one character of b's entry changed: the tag no longer matches
  // The searched text is 10 characters long, so the inner sum is the start of b's value and the
  // outer search finds its closing quote. Going back 20 lands inside the base64 text.
  const auto at = damaged_b.find('"', damaged_b.find("\"llm_b\": \"") + 10) - 20;
  // Both letters belong to the base64 alphabet, so the entry still decodes and fails only at
  // decryption.
  damaged_b[at] = damaged_b[at] == 'A' ? 'B' : 'A';
  std::string bad_base64 = written;
  // Replaces the first character of a's value, hence offset 0 in the expected message; 0x20 is the
  // space.
  bad_base64.replace(bad_base64.find("\"llm_a\": \"") + 10, 1, " ");

  struct Case {
    const char* name;
    std::string key_hex;
    std::string secrets;
    std::vector<std::string> loaded;
    std::string failure;
  } cases[] = {
      {"another installation's key", other_key, written, {"a=", "b="}, "加密错误: Decryption failed"},
      {"a damaged entry", kKeyHex, damaged_b, {"a=sk-a-0123456789", "b="}, "加密错误: Decryption failed"},
      {"an entry that is not base64", kKeyHex, bad_base64, {"a=", "b=sk-b-0123456789"},
       "加密错误: Base64 decode failed: invalid byte 0x20 at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only secrets.enc is replaced; settings.json still lists a and b from the manager named
    // right.
    put(config() / "secrets.enc", c.secrets);
    auto o = options();
    o.secrets_key_hex = c.key_hex;
    auto m = make(o);
    auto loaded = m->load_secrets();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().display_text(), c.failure);
    EXPECT_EQ(keys_of(m->get_models()), c.loaded);
    // The JSON is sound and only its entries fail, so the file stays under its own name, unlike
    // one that cannot be parsed.
    EXPECT_EQ(file(config() / "secrets.enc"), c.secrets);
    EXPECT_FALSE(fs::exists(config() / ("secrets.enc.corrupt-" + std::to_string(kNowMs))));
    EXPECT_EQ(m->key_status().state, KeyStatus::State::WrongKey);
    EXPECT_EQ(m->key_status().detail, c.failure);
    // The hint reports a stored key even where it could not be opened, so such a model is not
    // shown as having none.
    for (const auto& current : m->get_models()) EXPECT_TRUE(m->key_hint(current).set) << current.id;

    // A save (a new model with a key, a rename of b keeping its key) writes the kept entries back
    // as they were.
    ASSERT_TRUE(m->add_model(model("c", "sk-c-0123456789")).ok());
    // This copy carries no key. keep_key makes the update hold on to the stored entry instead of
    // taking the empty key as the new one.
    auto renamed = model("b", "");
    renamed.name = "B renamed";
    ASSERT_TRUE(m->update_model(renamed, /*keep_key=*/true).ok());
    auto before = parse_secrets_text(c.secrets);
    auto after = parse_secrets_text(file(config() / "secrets.enc"));
    ASSERT_TRUE(after.ok());
    for (const auto& [name, text] : before->keys) {
      // substr(4) drops "llm_", so "llm_b" gives "b", which is looked up at index 1. If that text
      // is just "b=", the key did not open and its entry must come back unchanged. Entries that
      // did open are skipped, since a save seals them again with a new nonce.
      if (const std::string id = name.substr(4); c.loaded[id == "a" ? 0 : 1] == id + "=") {
        ASSERT_NE(after->find(name), nullptr) << name;
        EXPECT_EQ(*after->find(name), text) << name;
      }
    }
    EXPECT_EQ(fs::exists(config() / ("secrets.enc.corrupt-" + std::to_string(kNowMs))), false);

    // Starting with the right key brings back every key the first installation wrote.
    if (c.key_hex != kKeyHex) {
      auto again = make();
      (void)again->load_secrets();  // c's entry, written under the other key, does not open here
      EXPECT_EQ(keys_of(again->get_models()),
                (std::vector<std::string>{"a=sk-a-0123456789", "b=sk-b-0123456789", "c="}));
    }
    // The case has added model c and renamed b, so the folder is rebuilt for the next one.
    fs::remove_all(config());
    right = make();
    ASSERT_TRUE(right->add_model(model("a", "sk-a-0123456789")).ok());
    ASSERT_TRUE(right->add_model(model("b", "sk-b-0123456789")).ok());
  }
}

// A key setting or key file that cannot be used: the manager is made all the same, without keys;
// the key file is never replaced and secrets.enc never written.
TEST_F(ConfigManagerTest, AnUnusableKeyStartsWithoutKeysAndReplacesNothing) {
  auto first = make();
  ASSERT_TRUE(first->add_model(model("a", "sk-a-0123456789")).ok());
  // Written with a good key. These exact bytes have to be in secrets.enc at the end of every case.
  const std::string secrets = file(config() / "secrets.enc");
  const std::string settings = file(config() / "settings.json");
  const fs::path key_file = tmp.path() / "local" / "cn.drovelith.desktop" / "secrets.key";

  // A newline at the end is not counted: "garbage\n" is reported as 7 characters. The setting of
  // 64 letters g has the right length, so the message names the first bad character instead.
  struct Case {
    const char* name;
    std::optional<std::string> key_hex;   // the environment's setting; none: the key file
    std::optional<std::string> key_file;  // the key file's contents
    std::string detail;
  } cases[] = {
      {"garbage key file", std::nullopt, std::string("garbage\n"),
       "加密错误: the key file " + key_file.string() +
           " is malformed: the key must be 64 hexadecimal digits, got 7 characters"},
      {"empty key file", std::nullopt, std::string(),
       "加密错误: the key file " + key_file.string() +
           " is malformed: the key must be 64 hexadecimal digits, got 0 characters"},
      {"invalid setting", std::string(64, 'g'), std::nullopt,
       "加密错误: DROVELITH_SECRETS_KEY is malformed: the key must be 64 hexadecimal digits, found another "
       "character at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case renamed a and added b. secrets.enc is not reset, because leaving it alone
    // is part of what is tested.
    put(config() / "settings.json", settings);
    // Removes the previous case's key file with its folder, so the last case can show that none is
    // made.
    fs::remove_all(key_file.parent_path());
    if (c.key_file) {
      put_key_file(key_file, *c.key_file);
    }
    auto o = options();
    o.secrets_key_hex = c.key_hex;
    auto m = LLMConfigManager::create(o);
    ASSERT_TRUE(m.ok()) << m.error().display_text();
    EXPECT_EQ((*m)->key_status().state, KeyStatus::State::KeyUnusable);
    EXPECT_EQ((*m)->key_status().detail, c.detail);
    auto loaded = (*m)->load_secrets();
    ASSERT_FALSE(loaded.ok());
    // load_secrets gives the same reason that creation stored in key_status, so a caller may use
    // either.
    EXPECT_EQ(loaded.error().display_text(), c.detail);
    EXPECT_EQ(keys_of((*m)->get_models()), (std::vector<std::string>{"a="}));
    // The key itself is empty in memory; the hint comes from the entry in secrets.enc, which is
    // still there.
    EXPECT_TRUE((*m)->key_hint((*m)->get_models()[0]).set);

    // A change without a new key saves the models; a new key cannot be sealed and says so.
    auto renamed = model("a", "");
    renamed.name = "A renamed";
    ASSERT_TRUE((*m)->update_model(renamed, /*keep_key=*/true).ok());
    EXPECT_EQ(load_settings(config())->llm_models[0].name, "A renamed");
    // The call fails, yet settings.json lists two models afterwards: the model list is saved
    // although the key could not be sealed, and secrets.enc is left as it was.
    auto with_key = (*m)->add_model(model("b", "sk-b-0123456789"));
    ASSERT_FALSE(with_key.ok());
    EXPECT_EQ(with_key.error().kind, ConfigError::Kind::Encryption);
    EXPECT_EQ(load_settings(config())->llm_models.size(), 2u);
    EXPECT_EQ(file(config() / "secrets.enc"), secrets);
    if (c.key_file) {
      EXPECT_EQ(key_file_text(key_file), *c.key_file);
    } else {
      // A refused setting must not lead to a key file being made in its place.
      EXPECT_TRUE(fs::exists(key_file) == false);
    }
  }
}

// An entry with the prefix "llm_" whose model is not in settings.json is dropped by the next save.
// Entries without the prefix, such as "mcp_token" in the next test, are kept.
TEST_F(ConfigManagerTest, UnknownEntriesDisappearAtTheNextSave) {
  put(config() / "settings.json", R"({"llmModels": [{"id": "a", "name": "A", "provider": "p", "model": "x"}]})");
  put(config() / "secrets.enc",
      R"({"version": 1, "keys": {"llm_gone": ")" + entry("old") + R"(", "llm_a": ")" + entry("sk-a") + R"("}})");
  auto m = make();
  ASSERT_TRUE(m->load_secrets().ok());
  ASSERT_TRUE(m->save_models().ok());
  auto secrets = parse_secrets_text(file(config() / "secrets.enc"));
  ASSERT_EQ(secrets->keys.size(), 1u);
  EXPECT_EQ(secrets->keys[0].first, "llm_a");
}

TEST_F(ConfigManagerTest, NamedEntriesBesideTheKeysAreSealedAndSurviveModelSaves) {
  auto m = make();
  // A missing file is a success without a value, not an error, so a first start can tell "nothing
  // stored" from "could not be read".
  EXPECT_EQ(*m->load_named_secret("mcp_token"), std::nullopt);  // no file yet
  ASSERT_TRUE(m->add_model(model("a", "sk-a")).ok());
  ASSERT_TRUE(m->save_named_secret("mcp_token", "t0k3n").ok());
  expect_mode(config() / "secrets.enc", 0600);
  EXPECT_EQ(file(config() / "secrets.enc").find("t0k3n"), std::string::npos);  // sealed, never in the clear

  // A model save keeps the token; a token save keeps the keys.
  ASSERT_TRUE(m->add_model(model("b", "sk-b")).ok());
  ASSERT_TRUE(m->save_named_secret("mcp_token", "n3w").ok());
  auto again = make();
  ASSERT_TRUE(again->load_secrets().ok());
  EXPECT_EQ(keys_of(again->get_models()), (std::vector<std::string>{"a=sk-a", "b=sk-b"}));
  // The second save replaced the value under the same name, and the model save in between did not
  // bring the old one back.
  EXPECT_EQ(*again->load_named_secret("mcp_token"), std::optional<std::string>("n3w"));

  // Another installation's key opens nothing and writes nothing.
  put(config() / "secrets.enc", R"({"version": 1, "keys": {"mcp_token": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}})");
  // The same manager read "n3w" a moment ago, so the call looks at the file each time. An entry
  // that does not open is an error, not an absent value.
  EXPECT_FALSE(again->load_named_secret("mcp_token").ok());
  put(config() / "secrets.enc", "{not json");
  // A file that cannot be parsed is neither replaced nor moved here, in contrast to a model save,
  // which sets it aside and goes on.
  EXPECT_FALSE(again->save_named_secret("mcp_token", "x").ok());
  EXPECT_EQ(file(config() / "secrets.enc"), "{not json");
}

// Separates three reactions to settings that cannot be parsed: loading reports them, partial
// updates refuse, and a model change moves the old files aside and starts from the defaults.
TEST_F(ConfigManagerTest, MalformedSettingsIsMovedAsideBeforeAnySave) {
  const std::string broken = R"({"llmModels": [{"id": "a", "name": "A", "provider": "p", "model": "x"}], oops)";
  const std::string old_secrets = R"({"version": 1, "keys": {"llm_a": ")" + entry("sk-a") + R"("}})";
  put(config() / "settings.json", broken);
  put(config() / "secrets.enc", old_secrets);
  auto m = make();

  auto loaded = m->load_secrets();
  ASSERT_FALSE(loaded.ok());
  // Column 74 is the first letter of oops, where the parser expects the quote that opens the next
  // key.
  EXPECT_EQ(loaded.error().display_text(), "配置格式错误: key must be a string at line 1 column 74");
  EXPECT_TRUE(m->get_models().empty());
  EXPECT_EQ(file(config() / "settings.json"), broken);  // a failed load changes nothing on disk

  // A settings writer that needs the old contents fails and writes nothing.
  EXPECT_FALSE(m->update_settings([](AppSettings& s) { s.first_run_completed = true; }).ok());
  EXPECT_FALSE(m->update_hotkey_settings(HotkeySettings{}).ok());
  // Reading falls back to the defaults, while the update one line earlier fails.
  EXPECT_EQ(m->get_hotkey_settings(), HotkeySettings{});
  EXPECT_EQ(file(config() / "settings.json"), broken);

  // A model change goes on with the defaults, but both old files are kept aside first.
  ASSERT_TRUE(m->add_model(model("new", "sk-new")).ok());
  const std::string ms = std::to_string(kNowMs);
  EXPECT_EQ(file(config() / ("settings.json.corrupt-" + ms)), broken);
  EXPECT_EQ(file(config() / ("secrets.enc.corrupt-" + ms)), old_secrets);
  auto now = load_settings(config());
  ASSERT_TRUE(now.ok());
  ASSERT_EQ(now->llm_models.size(), 1u);
  EXPECT_EQ(now->llm_models[0].id, "new");
  auto failures = m->load_failures();
  // In order of occurrence: the failed load, then one entry for each of the two files moved aside.
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_FALSE(failures[0].moved_to.has_value());  // reported at load, left in place
  EXPECT_EQ(failures[1].moved_to, config() / ("settings.json.corrupt-" + ms));
  EXPECT_EQ(failures[2].moved_to, config() / ("secrets.enc.corrupt-" + ms));

  // Two failures in the same millisecond get distinct names.
  put(config() / "settings.json", "[");
  auto other = make();
  ASSERT_TRUE(other->save_models().ok());
  EXPECT_EQ(file(config() / ("settings.json.corrupt-" + std::to_string(kNowMs + 1))), "[");
  EXPECT_EQ(file(config() / ("settings.json.corrupt-" + ms)), broken);
}

TEST_F(ConfigManagerTest, ModelChangeBeforeTheStartupLoadKeepsTheStoredModels) {
  {
    auto first = make();
    ASSERT_TRUE(first->add_model(model("a", "sk-a")).ok());
    ASSERT_TRUE(first->add_model(model("b", "sk-b")).ok());
  }
  auto m = make();
  EXPECT_TRUE(m->get_models().empty());  // before the load
  // The change has to read the stored models before it adds c. Added to the list in memory, which
  // is still empty, c alone would be saved and a and b would be lost.
  ASSERT_TRUE(m->add_model(model("c", "sk-c")).ok());
  EXPECT_EQ(keys_of(m->get_models()), (std::vector<std::string>{"a=sk-a", "b=sk-b", "c=sk-c"}));
  ASSERT_TRUE(m->load_secrets().ok());  // the start-up task arriving late swaps nothing in
  EXPECT_EQ(m->get_models().size(), 3u);
  auto reloaded = make();
  ASSERT_TRUE(reloaded->load_secrets().ok());
  EXPECT_EQ(keys_of(reloaded->get_models()), (std::vector<std::string>{"a=sk-a", "b=sk-b", "c=sk-c"}));
}

// A validation outcome recorded after the model was edited during the check keeps the edit.
TEST_F(ConfigManagerTest, RecordingAValidationKeepsAConcurrentEdit) {
  auto m = make();
  ASSERT_TRUE(m->add_model(model("a", "sk-a")).ok());
  LLMModelConfig edited = m->get_models().front();  // the check starts with this copy...
  edited.name = "Renamed";
  edited.api_key = "sk-new";
  ASSERT_TRUE(m->update_model(edited).ok());  // ...while the page renames the model
  // Takes an id and the outcome, not a whole model, so it can set the validation fields on the
  // model as it is now. Writing back the copy taken at the start of the check would undo the
  // rename.
  auto recorded = m->record_validation("a", true, "2026-12-16T10:00:00.000Z");
  ASSERT_TRUE(recorded.ok() && *recorded);
  // An unknown id, such as that of a model deleted during the check, is not an error: the call
  // succeeds with false.
  auto missing = m->record_validation("missing", true, "x");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  auto reloaded = make();
  ASSERT_TRUE(reloaded->load_secrets().ok());
  ASSERT_EQ(reloaded->get_models().size(), 1u);
  const LLMModelConfig stored = reloaded->get_models().front();
  EXPECT_EQ(stored.name, "Renamed");
  EXPECT_EQ(stored.api_key, "sk-new");
  EXPECT_TRUE(stored.validated);
  EXPECT_EQ(stored.last_validated, "2026-12-16T10:00:00.000Z");
}

// A writer paused between its write and its rename holds back every other writer, which then
// reads the finished file: both changes survive.
TEST_F(ConfigManagerTest, OverlappingWritersAreSerialised) {
  // mu guards first_paused and release. The hook runs on the writers' threads while this thread
  // waits for and sets the two flags.
  std::mutex mu;
  std::condition_variable cv;
  bool first_paused = false;
  bool release = false;
  std::atomic<int> renames{0};
  std::atomic<int> renames_while_paused{0};
  auto o = options();
  o.before_rename = [&](const fs::path&) {
    std::unique_lock lock(mu);
    // fetch_add returns the old count, so only the first rename sees 0 and pauses. The wait gives
    // up mu, which lets another writer that wrongly gets this far enter the hook and be counted.
    if (renames.fetch_add(1) == 0) {
      first_paused = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return;
    }
    // A rename by another writer before the release means it did not wait for the paused one.
    // Counting is enough here; the check follows after the joins.
    if (!release) ++renames_while_paused;
  };
  auto m = make(o);

  std::thread agent([&] {
    EXPECT_TRUE(m->update_settings([](AppSettings& s) { s.agent.max_agentic_iterations = 7; }).ok());
  });
  {
    std::unique_lock lock(mu);
    // The other writers start only once the first is inside its hook, so it is certain which one
    // is paused and that its file is not renamed yet.
    cv.wait(lock, [&] { return first_paused; });
  }
  std::thread appearance([&] {
    EXPECT_TRUE(m->update_settings([](AppSettings& s) { s.appearance.theme = "light"; }).ok());
  });
  std::thread models([&] { EXPECT_TRUE(m->add_model(model("a", "sk-a")).ok()); });
  // Give the other writers the chance to run ahead; a correct manager lets them wait regardless.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  // Wakes the paused writer. The flag was set under the lock, so the wake-up cannot fall between
  // its check and its wait.
  cv.notify_all();
  agent.join();
  appearance.join();
  models.join();

  EXPECT_EQ(renames_while_paused.load(), 0);
  auto s = load_settings(config());
  ASSERT_TRUE(s.ok());
  // Each writer changed a different part. Had one read settings.json before the paused rename, its
  // own write would have put back the old value in place of the 7.
  EXPECT_EQ(s->agent.max_agentic_iterations, 7u);
  EXPECT_EQ(s->appearance.theme, "light");
  ASSERT_EQ(s->llm_models.size(), 1u);
}

// Seven threads share one manager: four add 8 models each, and three write one setting 20 times
// each. The outcome is the same in whatever order they run, because ids are unique and each
// setting has a single writer.
TEST_F(ConfigManagerTest, ConcurrentWritersLoseNothing) {
  auto m = make();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread and counter together make the id unique, from "t0-0" to "t3-7".
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(m->add_model(model(id, "key-" + id)).ok());
      }
    });
  }
  threads.emplace_back([&] {
    // One thread makes these writes one after another, so 20 has to be the last value on disk,
    // however the other threads fall in between.
    for (std::uint32_t i = 1; i <= 20; ++i) {
      EXPECT_TRUE(m->update_settings([&](AppSettings& s) { s.agent.max_agentic_iterations = i; }).ok());
    }
  });
  threads.emplace_back([&] {
    for (int i = 1; i <= 20; ++i) {
      EXPECT_TRUE(m->update_settings([&](AppSettings& s) { s.appearance.theme = "t" + std::to_string(i); }).ok());
    }
  });
  threads.emplace_back([&] {
    for (int i = 1; i <= 20; ++i) {
      HotkeySettings h;
      h.global.toggle_sidebar = "Ctrl+Alt+" + std::to_string(i);
      EXPECT_TRUE(m->update_hotkey_settings(h).ok());
    }
  });
  for (auto& t : threads) t.join();

  auto s = load_settings(config());
  ASSERT_TRUE(s.ok());
  // 4 times 8, so 32 models; fewer would mean that one save overwrote another's addition.
  EXPECT_EQ(s->llm_models.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(s->agent.max_agentic_iterations, 20u);
  EXPECT_EQ(s->appearance.theme, "t20");
  EXPECT_EQ(s->hotkeys.global.toggle_sidebar, "Ctrl+Alt+20");
  auto secrets = parse_secrets_text(file(config() / "secrets.enc"));
  ASSERT_TRUE(secrets.ok());
  EXPECT_EQ(secrets->keys.size(), static_cast<std::size_t>(kThreads * kPerThread));
  auto reloaded = make();
  ASSERT_TRUE(reloaded->load_secrets().ok());
  // The order is compared as well, so the list on disk has to match the one in memory and not just
  // hold the same models.
  EXPECT_EQ(keys_of(reloaded->get_models()), keys_of(m->get_models()));
}

#ifndef _WIN32
// A child made by fork; the Windows file replacing is the platform suite's.
// A model save killed between writing settings.json and renaming it leaves both files as they were.
TEST_F(ConfigManagerTest, KilledModelSaveLeavesBothFilesWhole) {
  {
    auto m = make();
    ASSERT_TRUE(m->add_model(model("a", "sk-a")).ok());
  }
  const std::string settings_before = file(config() / "settings.json");
  const std::string secrets_before = file(config() / "secrets.enc");

  // The child uses this pipe to say that it has reached the rename, which spares the parent a
  // guess at the timing.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto o = options();
    // Runs before the first rename of the save. One byte tells the parent, then the child stops
    // here until it is killed, so the rename does not happen.
    o.before_rename = [&](const fs::path&) {
      const char c = 'w';
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    };
    auto m = LLMConfigManager::create(o);
    // Returns only if the hook was not reached. The _exit that follows then ends the child without
    // running the fixture's destructors or the remaining tests a second time.
    if (m.ok()) (void)(*m)->add_model(model("b", "sk-b"));
    ::_exit(3);
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child reports. The parent has closed its own write end, so if the child ends
  // early the read returns 0 and the test fails instead of waiting for ever.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // SIGKILL cannot be caught, so the child gets no chance to tidy up or finish the save.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Waits until the child is gone before the files are read, and leaves no zombie behind.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Tells a child that was killed from one that left through _exit(3).
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(file(config() / "settings.json"), settings_before);
  EXPECT_EQ(file(config() / "secrets.enc"), secrets_before);
  auto m = make();
  ASSERT_TRUE(m->load_secrets().ok());
  EXPECT_EQ(keys_of(m->get_models()), std::vector<std::string>{"a=sk-a"});
}
#endif

TEST_F(ConfigManagerTest, WriteFailuresAreFileSystemErrorsAndKeepTheChangeInMemory) {
  // settings.json cannot be written: secrets.enc is not touched either.
  put(tmp.path() / "roaming" / "cn.drovelith.desktop", "a file where the folder should be");
  auto blocked = make();
  auto r = blocked->add_model(model("a", "sk-a"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ConfigError::Kind::FileSystem);
  // The model stays in memory with its key although the call failed, so the user's input is not
  // lost.
  EXPECT_EQ(keys_of(blocked->get_models()), std::vector<std::string>{"a=sk-a"});
  fs::remove(tmp.path() / "roaming" / "cn.drovelith.desktop");

  // secrets.enc cannot be written: settings.json already holds the new list.
  auto m = make();
  ASSERT_TRUE(m->add_model(model("a", "sk-a")).ok());
  const std::string secrets_before = file(config() / "secrets.enc");
  fs::remove(config() / "secrets.enc");
  // A folder that is not empty stands where the file should go, so the new file cannot replace it.
  // The old secrets.enc had to be removed first to free the name.
  fs::create_directories(config() / "secrets.enc" / "in-the-way");
  auto second = m->add_model(model("b", "sk-b"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, ConfigError::Kind::FileSystem);
  // settings.json is written before secrets.enc, so after this failure it already lists b while
  // b's key is not stored.
  EXPECT_EQ(load_settings(config())->llm_models.size(), 2u);
}

TEST_F(ConfigManagerTest, HotkeyHelpers) {
  auto m = make();
  EXPECT_EQ(m->get_hotkey_settings(), HotkeySettings{});
  // Asking for the settings gives defaults without writing them to disk.
  EXPECT_FALSE(fs::exists(config() / "settings.json"));
  HotkeySettings h;
  h.global.toggle_sidebar = "Ctrl+Alt+K";
  h.local.send_message = "Ctrl+Enter";
  auto saved = m->update_hotkey_settings(h);
  ASSERT_TRUE(saved.ok());
  // The update returns the settings it saved; the reads below check that memory and file agree
  // with them.
  EXPECT_EQ(*saved, h);
  EXPECT_EQ(m->get_hotkey_settings(), h);
  auto s = load_settings(config());
  EXPECT_EQ(s->hotkeys, h);
  // The file was created by this update, and the parts it did not touch hold their defaults.
  EXPECT_EQ(s->agent, AgentSettings{});
}

}  // namespace
