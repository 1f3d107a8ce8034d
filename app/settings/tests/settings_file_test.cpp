#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>

#include "app/settings/settings.hpp"
#include "platform/file_io.hpp"
#include "platform/sim/temp_folder.hpp"

namespace fs = std::filesystem;
namespace json = drovelith::json;
using namespace drovelith::copilot;
using drovelith::platform::read_whole_file;
using drovelith::platform::TempFolder;
using drovelith::platform::write_file_atomically;

namespace {

std::string golden(const char* name) {
  auto text = read_whole_file(fs::path(DROVELITH_CONFIG_GOLDEN_DIR) / name);
  EXPECT_TRUE(text.ok()) << name;
  return text.ok() ? *text : std::string();
}

std::string read_error(std::string_view text) {
  auto r = parse_settings_text(text);
  return r.ok() ? std::string("<ok>") : r.error().text();
}

void put(const fs::path& file, std::string_view bytes) { ASSERT_TRUE(write_file_atomically(file, bytes).ok()); }

TEST(SettingsFile, DefaultRecordWritesTheGoldenLayout) {
  const std::string expected = golden("default_settings.json");
  EXPECT_EQ(settings_text(AppSettings{}), expected);

  TempFolder tmp;
  const fs::path folder = tmp.path() / "nested" / "cn.drovelith.desktop";
  ASSERT_TRUE(save_settings(folder, AppSettings{}).ok());
  EXPECT_EQ(*read_whole_file(folder / "settings.json"), expected);
  EXPECT_EQ(expected.back(), '}');
}

TEST(SettingsFile, EveryRecordRoundTripsThroughTheGoldenText) {
  const std::string text = golden("settings_with_models.json");
  auto parsed = parse_settings_text(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  const AppSettings& s = *parsed;
  EXPECT_EQ(s.version, 7u);
  ASSERT_EQ(s.llm_models.size(), 2u);
  EXPECT_EQ(s.llm_models[0].name, "深度 \"思考\"");
  EXPECT_EQ(s.llm_models[0].temperature, 1.0f);
  EXPECT_EQ(s.llm_models[0].max_tokens, 4096u);
  EXPECT_EQ(s.llm_models[1].name, "Plain\\tab\x01");
  EXPECT_EQ(s.llm_models[1].last_validated, std::string());  // an empty text is a value, not none
  EXPECT_EQ(s.agent.max_agentic_iterations, 4294967295u);
  EXPECT_EQ(s.appearance.font_size, 20u);
  EXPECT_EQ(s.hotkeys.local.send_message, "Ctrl+Enter");
  EXPECT_TRUE(s.first_run_completed);
  EXPECT_FALSE(s.analytics_enabled);
  EXPECT_TRUE(s.mcp_server.enabled);
  EXPECT_EQ(s.mcp_server.port, 48000u);
  EXPECT_EQ(settings_text(s), text);

  // The array form of the whole file and of every section reads to the same record.
  auto as_array = parse_settings_text(s.to_json().dump());
  ASSERT_TRUE(as_array.ok());
  EXPECT_EQ(*as_array, s);
}

TEST(SettingsFile, MissingPartsTakeTheirDefaults) {
  struct Case {
    const char* text;
    AppSettings expected;
  };
  AppSettings large;
  large.appearance.font_size = 16;
  AppSettings array_form;
  array_form.version = 3;
  array_form.first_run_completed = true;
  AppSettings partial_agent;
  partial_agent.agent.response_language = "en";
  AppSettings hotkey_local;
  hotkey_local.hotkeys.local.send_message = "Ctrl+Enter";
  const Case cases[] = {
      {"{}", AppSettings{}},
      {" \r\n\t{} \n", AppSettings{}},
      {"[]", AppSettings{}},
      {R"({"appearance": {"fontSize": "large"}})", large},
      {"[3, [], {}, {}, {}, true]", array_form},
      {R"({"agent": {"responseLanguage": "en"}})", partial_agent},
      {R"({"hotkeys": {"local": {"sendMessage": "Ctrl+Enter"}}})", hotkey_local},
      // Unknown keys are skipped with their values, at every level.
      {R"({"zz": {"a": [1, {"b": null}]}, "appearance": {"blur": true}})", AppSettings{}},
  };
  for (const auto& c : cases) {
    auto r = parse_settings_text(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // The next write gives every key, the font size as a number, and drops unknown keys.
  auto r = parse_settings_text(R"({"appearance": {"fontSize": "large", "blur": true}})");
  const std::string written = settings_text(*r);
  EXPECT_NE(written.find("\"fontSize\": 16\n"), std::string::npos);
  EXPECT_EQ(written.find("blur"), std::string::npos);
}

TEST(SettingsFile, ReaderFailuresNameTheRecordAndThePosition) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct AppSettings at line 1 column 3"},
      {R"({"agent": 5})", "invalid type: integer `5`, expected struct AgentSettings at line 1 column 11"},
      {R"({"appearance": true})",
       "invalid type: boolean `true`, expected struct AppearanceSettings at line 1 column 19"},
      {R"({"hotkeys": null})", "invalid type: null, expected struct HotkeySettings at line 1 column 16"},
      {R"({"hotkeys": {"global": "x"}})",
       "invalid type: string \"x\", expected struct GlobalHotkeySettings at line 1 column 26"},
      {R"({"hotkeys": {"local": 1.5}})",
       "invalid type: floating point `1.5`, expected struct LocalHotkeySettings at line 1 column 25"},
      {R"({"version": 1, "version": 2})", "duplicate field `version` at line 1 column 24"},
      {R"({"agent": {"theme": 1, "responseLanguage": "a", "responseLanguage": "b"}})",
       "duplicate field `responseLanguage` at line 1 column 66"},
      {R"({"agent": {"maxAgenticIterations": null}})",
       "invalid type: null, expected u32 at line 1 column 39"},
      {R"({"agent": {"maxAgenticIterations": -1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 37"},
      {R"({"firstRunCompleted": null})", "invalid type: null, expected a boolean at line 1 column 26"},
      {R"({"llmModels": {}})", "invalid type: map, expected a sequence at line 1 column 14"},
      {R"({"llmModels": [{"id": "a"}]})", "missing field `name` at line 1 column 26"},
      {R"({"llmModels": [["a", "b", "c"]]})",
       "invalid length 3, expected struct StoredModelConfig with 12 elements at line 1 column 30"},
      {"{}\n x", "trailing characters at line 2 column 2"},
      {"{\n  \"agent\": 5\n}", "invalid type: integer `5`, expected struct AgentSettings at line 2 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.expected) << c.text;

  std::string deep = "{\"zz\": " + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(parse_settings_text(deep).error().message, "recursion limit exceeded");
}

TEST(SettingsFile, FontSizeRule) {
  constexpr const char* kExpected = "a number (12-20) or a string (\"small\"/\"medium\"/\"large\")";
  struct Case {
    const char* value;  // the JSON value of fontSize
    long long size;     // -1: fails with `message`
    std::string message;
  } cases[] = {
      {"16", 16, ""},
      {"0", 0, ""},
      {"4294967295", 4294967295LL, ""},
      {"\"small\"", 12, ""},
      {"\"medium\"", 14, ""},
      {"\"large\"", 16, ""},
      {"\"+15\"", 15, ""},
      {"\"007\"", 7, ""},
      {"\"4294967295\"", 4294967295LL, ""},
      {"\"Large\"", -1, "invalid font size string: Large"},
      {"\" 15\"", -1, "invalid font size string:  15"},
      {"\"15 \"", -1, "invalid font size string: 15 "},
      {"\"\"", -1, "invalid font size string: "},
      {"\"+\"", -1, "invalid font size string: +"},
      {"\"++1\"", -1, "invalid font size string: ++1"},
      {"\"-1\"", -1, "invalid font size string: -1"},
      {"\"1.5\"", -1, "invalid font size string: 1.5"},
      {"\"4294967296\"", -1, "invalid font size string: 4294967296"},
      {"14.0", -1, std::string("invalid type: floating point `14.0`, expected ") + kExpected},
      {"1e1", -1, std::string("invalid type: floating point `10.0`, expected ") + kExpected},
      {"true", -1, std::string("invalid type: boolean `true`, expected ") + kExpected},
      {"null", -1, std::string("invalid type: null, expected ") + kExpected},
      {"[14]", -1, std::string("invalid type: sequence, expected ") + kExpected},
      {"{}", -1, std::string("invalid type: map, expected ") + kExpected},
      {"-1", -1, std::string("invalid value: integer `-1`, expected ") + kExpected},
      {"4294967296", -1, std::string("invalid value: integer `4294967296`, expected ") + kExpected},
  };
  for (const auto& c : cases) {
    const std::string prefix = R"({"appearance": {"fontSize": )";
    const std::string text = prefix + c.value + "}}";
    auto from_file = parse_settings_text(text);
    auto value = json::parse(c.value);
    ASSERT_TRUE(value.ok()) << c.value;
    auto from_argument = font_size_from_value(*value);
    if (c.size >= 0) {
      ASSERT_TRUE(from_file.ok()) << c.value << ": " << from_file.error().text();
      EXPECT_EQ(from_file->appearance.font_size, static_cast<std::uint32_t>(c.size)) << c.value;
      ASSERT_TRUE(from_argument.ok()) << c.value;
      EXPECT_EQ(*from_argument, static_cast<std::uint32_t>(c.size)) << c.value;
    } else {
      ASSERT_FALSE(from_file.ok()) << c.value;
      // In the file a failure of this rule points right after the value, as the reader's own
      // invalid-type failures do.
      EXPECT_EQ(from_file.error().text(),
                c.message + " at line 1 column " + std::to_string(prefix.size() + std::string(c.value).size()))
          << c.value;
      ASSERT_FALSE(from_argument.ok()) << c.value;
      EXPECT_EQ(from_argument.error().text(), c.message) << c.value;
    }
  }
}

TEST(SettingsFile, FontSizeFailurePointsAtTheValue) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"{\n  \"appearance\": {\n    \"theme\": \"dark\",\n    \"fontSize\": \"huge\",\n    \"language\": \"en\"\n  }\n}",
       "invalid font size string: huge at line 4 column 22"},
      {"{\n  \"appearance\": {\n    \"fontSize\": 4294967296\n  }\n}",
       "invalid value: integer `4294967296`, expected a number (12-20) or a string "
       "(\"small\"/\"medium\"/\"large\") at line 3 column 26"},
      {"{\n  \"appearance\": [\n    \"dark\", \"en\", \"system\",\n    -3\n  ]\n}",
       "invalid value: integer `-3`, expected a number (12-20) or a string "
       "(\"small\"/\"medium\"/\"large\") at line 4 column 6"},
  };
  for (const auto& c : cases) {
    auto r = parse_settings_text(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.expected) << c.text;
  }
}

TEST(SettingsFile, LoadDistinguishesMissingUnreadableAndMalformed) {
  TempFolder tmp;
  const fs::path folder = tmp.path();
  auto missing = load_settings(folder / "absent");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, AppSettings{});
  EXPECT_FALSE(fs::exists(folder / "absent"));  // reading never creates anything
  EXPECT_TRUE(*load_analytics_enabled(folder / "absent"));

  struct Case {
    std::string bytes;
    std::string display;
  } cases[] = {
      {"", "配置格式错误: EOF while parsing a value at line 1 column 0"},
      {"{\"agent\": {\"responseLanguage\": \"\xC3\x28\"}}", "文件系统错误: stream did not contain valid UTF-8"},
      {"{\"analyticsEnabled\": 0}",
       "配置格式错误: invalid type: integer `0`, expected a boolean at line 1 column 22"},
  };
  for (const auto& c : cases) {
    put(folder / "settings.json", c.bytes);
    auto r = load_settings(folder);
    ASSERT_FALSE(r.ok()) << c.bytes;
    EXPECT_EQ(r.error().display_text(), c.display);
    EXPECT_EQ(load_analytics_enabled(folder).error().display_text(), c.display);
    EXPECT_EQ(*read_whole_file(folder / "settings.json"), c.bytes);  // never written by a read
  }

  fs::remove(folder / "settings.json");
  fs::create_directory(folder / "settings.json");
  auto dir = load_settings(folder);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().kind, ConfigError::Kind::FileSystem);
#ifdef _WIN32
  EXPECT_EQ(dir.error().display_text(), "文件系统错误: Access denied");  // the system's reason
#else
  EXPECT_EQ(dir.error().display_text(), "文件系统错误: Is a directory");
#endif

  fs::remove(folder / "settings.json");
  put(folder / "settings.json", R"({"analyticsEnabled": false})");
  EXPECT_FALSE(*load_analytics_enabled(folder));
}

TEST(SettingsFile, SaveFailureIsAFileSystemError) {
  TempFolder tmp;
  put(tmp.path() / "blocker", "a file where the folder should be");
  auto r = save_settings(tmp.path() / "blocker" / "cfg", AppSettings{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ConfigError::Kind::FileSystem);
  EXPECT_EQ(r.error().display_text().rfind("文件系统错误: ", 0), 0u);
}

#ifndef _WIN32
// A child made by fork; the Windows file replacing is the platform suite's.
// A writer killed after writing its temporary file but before the rename leaves the old file whole.
TEST(SettingsFile, KilledWriterLeavesTheOldFileWhole) {
  TempFolder tmp;
  const fs::path folder = tmp.path();
  AppSettings old_settings;
  old_settings.version = 5;
  old_settings.appearance.theme = "light";
  ASSERT_TRUE(save_settings(folder, old_settings).ok());
  const std::string old_text = *read_whole_file(folder / "settings.json");

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    AppSettings new_settings = old_settings;
    new_settings.appearance.theme = std::string(100000, 'x');  // a long write
    drovelith::platform::AtomicWriteOptions options;
    options.before_rename = [&](const fs::path&) {
      const char c = 'w';
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    };
    (void)save_settings(folder, new_settings, options);
    ::_exit(3);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);  // the child sits between its write and its rename
  ::close(ready[0]);

  // Its complete temporary file is there, the settings file is untouched.
  int temps = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().rfind(".settings.json.tmp-", 0) == 0) {
      ++temps;
      EXPECT_GT(fs::file_size(e.path()), 100000u);
    }
  }
  EXPECT_EQ(temps, 1);
  EXPECT_EQ(*read_whole_file(folder / "settings.json"), old_text);

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(*read_whole_file(folder / "settings.json"), old_text);
  auto reread = load_settings(folder);
  ASSERT_TRUE(reread.ok()) << reread.error().display_text();
  EXPECT_EQ(*reread, old_settings);
}
#endif

}  // namespace
