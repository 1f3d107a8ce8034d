/*
 * Runs the settings commands against a real manager over a temporary configuration and checks
 * three things: the JSON or error text the page gets, the manager's state in memory, and the bytes
 * on disk. Arguments are built from JSON text and read by the same record rules as a page's, so
 * defaults and skipped keys take part in the tests. Failures are provoked by damaging the settings
 * file or blocking its folder, after which the tests compare the files and switches with what they
 * were before.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "app/settings/commands.hpp"
#include "platform/file_io.hpp"
#include "platform/sim/app_data_dir.hpp"
#include "platform/sim/temp_folder.hpp"
#include "tests/support/temp_configuration.hpp"

namespace fs = std::filesystem;
namespace json = drovelith::json;
using namespace drovelith::copilot;
using drovelith::platform::read_whole_file;

namespace {


class CommandsTest : public ::testing::Test {
 protected:
  fs::path settings_file() const { return config.settings_file(); }
  // A failed read gives a marker text instead of stopping, so a comparison with expected content
  // shows what was wrong.
  std::string file(const fs::path& p) const {
    auto r = read_whole_file(p);
    return r.ok() ? *r : std::string("<missing>");
  }
  void put_settings(std::string_view text) {
    // A fatal assertion inside a helper returns from the helper only; the calling test runs on.
    ASSERT_TRUE(config.put_settings(text));
  }
  // A record as the dispatcher reads it from the page's JSON.
  template <class R>
  static R read(std::string_view text) {
    // The text has to be valid JSON, since the parse result is dereferenced at once; only the
    // record reading is checked.
    auto r = json::from_value<R>(*json::parse(text));
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(*r) : R{};
  }
  static PageModel page_model(std::string_view text) { return read_page_model(*json::parse(text)); }
  static std::string ok_text(const CommandResult& r) {
    // The error is streamed only when there is one, because asking a successful result for its
    // error is not valid.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r->dump() : std::string("<error>");
  }
  static std::string error_text(const CommandResult& r) {
    EXPECT_FALSE(r.ok()) << (r.ok() ? r->dump() : "");
    return r.ok() ? std::string("<ok>") : r.error();
  }
  PageModel model_args(const std::string& id, const std::string& key, bool is_default = false) {
    json::Value m = {{"id", id}, {"name", "N " + id}, {"provider", "openai"}, {"model", "gpt-4o"},
                     {"apiKey", key}, {"isDefault", is_default}};
    return page_model(m.dump());
  }

  drovelith::testing::TempConfiguration config;
  // Declared after `config` because it is initialised from it; members are destroyed in reverse,
  // so this reference goes before the temporary folder.
  std::shared_ptr<LLMConfigManager> state = config.manager();
};

TEST_F(CommandsTest, ModelCommandsResultForms) {
  EXPECT_EQ(ok_text(get_llm_models(*state)), "[]");
  EXPECT_EQ(ok_text(get_current_llm(*state)), "null");

  // The first model becomes the default whatever the page sent; an empty id gets a fresh UUID.
  auto first = add_llm_model(model_args("", "sk-1", false), std::nullopt, *state);
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string id1 = (*first)["id"].get<std::string>();
  // A UUID in text form is 32 hex digits and 4 hyphens.
  EXPECT_EQ(id1.size(), 36u);
  EXPECT_EQ(id1.find_first_not_of("0123456789abcdef-"), std::string::npos);
  // Index 14 is the start of the third group (8 digits, hyphen, 4 digits, hyphen), where a UUID
  // carries its version: 4 means random.
  EXPECT_EQ(id1[14], '4');
  EXPECT_TRUE((*first)["isDefault"].get<bool>());
  // The stored record writes twelve keys while `toolCalls` is unknown; hasApiKey and
  // apiKeyLastFour make fourteen.
  EXPECT_EQ((*first).size(), 14u);
  EXPECT_FALSE((*first).contains("apiKey"));
  EXPECT_TRUE((*first)["hasApiKey"].get<bool>());
  EXPECT_EQ((*first)["apiKeyLastFour"], "");  // too short to show any of it
  // The manager still holds the whole key; only the answer to the page leaves it out.
  EXPECT_EQ(state->get_models()[0].api_key, "sk-1");

  auto second = add_llm_model(model_args("", "sk-2", false), std::nullopt, *state);
  const std::string id2 = (*second)["id"].get<std::string>();
  EXPECT_NE(id1, id2);
  EXPECT_FALSE((*second)["isDefault"].get<bool>());  // kept as sent

  // The same id replaces in place.
  auto replaced = add_llm_model(model_args(id1, "sk-1b", true), std::nullopt, *state);
  ASSERT_TRUE(replaced.ok());
  auto list = *get_llm_models(*state);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(state->get_models()[0].api_key, "sk-1b");
  // The command answers with the same form of the model that the list gives.
  EXPECT_EQ(list[0].dump(), replaced->dump());

  // Clearing the only default: the first model is the current one.
  auto cleared = update_llm_model(model_args(id1, "sk-1b", false), *state);
  ASSERT_TRUE(cleared.ok());
  // Neither model carries the flag now, so this answer comes from the fallback and not from a
  // stored default.
  EXPECT_EQ((*get_current_llm(*state))["id"], id1);
  EXPECT_EQ(ok_text(set_default_llm_model(id2, *state)), "true");
  // Fetched again because `list` is a copy taken before the default moved.
  list = *get_llm_models(*state);
  EXPECT_FALSE(list[0]["isDefault"].get<bool>());
  EXPECT_TRUE(list[1]["isDefault"].get<bool>());
  EXPECT_EQ((*get_current_llm(*state))["id"], id2);

  EXPECT_EQ(ok_text(delete_llm_model(id2, *state)), "true");
  EXPECT_TRUE((*get_llm_models(*state))[0]["isDefault"].get<bool>());  // the first remaining one
  EXPECT_EQ(ok_text(delete_llm_model(id1, *state)), "true");
  EXPECT_EQ(ok_text(get_current_llm(*state)), "null");
  EXPECT_EQ(ok_text(get_llm_models(*state)), "[]");
}

// "a" is the default at first as the earliest model, then loses the flag to "b". Deleting "b" must
// hand it back to "a" and not to "c", which moves into the place "b" had.
TEST_F(CommandsTest, DeletingTheDefaultOfThreeMovesTheFlagToTheFirstRemaining) {
  ASSERT_TRUE(add_llm_model(model_args("a", "ka"), std::nullopt, *state).ok());
  ASSERT_TRUE(add_llm_model(model_args("b", "kb"), std::nullopt, *state).ok());
  ASSERT_TRUE(add_llm_model(model_args("c", "kc"), std::nullopt, *state).ok());
  ASSERT_TRUE(set_default_llm_model("b", *state).ok());
  ASSERT_TRUE(delete_llm_model("b", *state).ok());
  auto list = *get_llm_models(*state);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "a");
  EXPECT_TRUE(list[0]["isDefault"].get<bool>());
  EXPECT_FALSE(list[1]["isDefault"].get<bool>());
}

TEST_F(CommandsTest, ModelCommandErrorsLeaveEverythingAsItWas) {
  ASSERT_TRUE(add_llm_model(model_args("a", "ka"), std::nullopt, *state).ok());
  // Both files are kept as bytes, so even a rewrite with different formatting would show up below.
  const std::string settings_before = file(settings_file());
  const std::string secrets_before = file(state->config_dir() / "secrets.enc");

  // The commands run while the array is being initialised, so all three have finished before the
  // first error text is compared.
  struct Case {
    const char* name;
    CommandResult result;
    std::string error;
  } cases[] = {
      {"update unknown", update_llm_model(model_args("zz", "k"), *state), "模型未找到: zz"},
      {"update empty id", update_llm_model(model_args("", "k"), *state), "模型未找到: "},
      {"default unknown", set_default_llm_model("zz", *state), "模型未找到: zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.result), c.error) << c.name;

  // Deleting an unknown id is not an error: the command succeeds and answers false.
  EXPECT_EQ(ok_text(delete_llm_model("zz", *state)), "false");
  EXPECT_EQ(file(settings_file()), settings_before);
  EXPECT_EQ(file(state->config_dir() / "secrets.enc"), secrets_before);
  EXPECT_EQ((*get_llm_models(*state)).size(), 1u);
}

// A context window is a whole count of tokens the record can hold; anything else is refused with
// the fixed text the pages word in their language, and the stored model stays as it was. The
// argument check lets it through so that the refusal is the command's own, not a reader's.
TEST_F(CommandsTest, AContextWindowThatIsNoCountOfTokensIsRefused) {
  ASSERT_TRUE(add_llm_model(model_args("a", "ka"), std::nullopt, *state).ok());
  const std::string settings_before = file(settings_file());
  const std::string refused = "上下文窗口必须是正整数";
  struct Case {
    const char* name;
    json::Value window;
  };
  // The number's JSON type counts as well as its value: 128000.0 is whole but is stored as
  // floating point. 4294967296 is one more than 32 bits can hold.
  const Case cases[] = {
      {"zero", 0},
      {"negative", -5},
      {"a fraction", 1.5},
      {"a whole number written as a fraction", 128000.0},
      {"over 32 bits", 4294967296ull},
      {"absurdly large", 1e300},
      {"text", "128000"},
      {"true", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value m = {{"id", "a"}, {"name", "N a"}, {"provider", "openai"}, {"model", "gpt-4o"}, {"contextWindow", c.window}};
    EXPECT_EQ(check_page_model(m), std::nullopt);
    // The round trip through text keeps the types apart: 128000.0 is printed with its ".0" and
    // parses as floating point again.
    EXPECT_EQ(error_text(update_llm_model(page_model(m.dump()), *state)), refused);
    // A new id makes this an addition instead of a replacement of "a", so the count after the loop
    // shows whether a refused model slipped into the list.
    m["id"] = "b";
    EXPECT_EQ(error_text(add_llm_model(page_model(m.dump()), std::nullopt, *state)), refused);
  }
  EXPECT_EQ(file(settings_file()), settings_before);
  EXPECT_EQ((*get_llm_models(*state)).size(), 1u);
  // The bounds themselves are counts of tokens.
  for (const json::Value& window : {json::Value(1), json::Value(4294967295ull)}) {
    json::Value m = {{"id", "a"}, {"name", "N a"}, {"provider", "openai"}, {"model", "gpt-4o"}, {"contextWindow", window}};
    // The 1 is built as a signed integer and comes back unsigned; JSON numbers compare by value,
    // so they are still equal.
    EXPECT_EQ((*update_llm_model(page_model(m.dump()), *state))["contextWindow"], window);
  }
}

// The pages never get a key back: they see whether there is one and its last four characters,
// send a key only when the user typed a new one, and a copy takes its key in the back end.
TEST_F(CommandsTest, KeysStayInTheBackEnd) {
  // Long enough for its last four characters to be shown, unlike "sk-1" above, and with a middle
  // part that is easy to search for.
  const std::string key = "sk-proj-abcdefghijklmnop-WXYZ";
  ASSERT_TRUE(add_llm_model(model_args("a", key), std::nullopt, *state).ok());
  auto check = [&](const json::Value& page_model, bool set, const char* last_four) {
    EXPECT_FALSE(page_model.contains("apiKey"));
    EXPECT_EQ(page_model["hasApiKey"].get<bool>(), set);
    EXPECT_EQ(page_model["apiKeyLastFour"], last_four);
    // Searches the whole printed answer, so the key would be found under any member name, not just
    // `apiKey`.
    EXPECT_EQ(page_model.dump().find("abcdefgh"), std::string::npos);
  };
  check((*get_llm_models(*state))[0], true, "WXYZ");
  check(*get_current_llm(*state), true, "WXYZ");

  // The rows run in order on the same model, each starting from the key the previous one left. The
  // null row therefore also depends on the rename having kept the key, and a new row has to fit
  // its place.
  struct Case {
    const char* name;
    std::string model;        // the `model` argument of update_llm_model
    std::string stored_key;   // the key afterwards
    const char* last_four;
  } cases[] = {
      {"a rename without a key keeps it",
       R"({"id": "a", "name": "Renamed", "provider": "openai", "model": "gpt-4o"})", key, "WXYZ"},
      {"null keeps it", R"({"id": "a", "name": "R2", "provider": "openai", "model": "gpt-4o", "apiKey": null})", key,
       "WXYZ"},
      {"a typed key replaces it",
       R"({"id": "a", "name": "R3", "provider": "openai", "model": "gpt-4o", "apiKey": "sk-new-0123456789-abcd"})",
       "sk-new-0123456789-abcd", "abcd"},
      {"an empty key clears it", R"({"id": "a", "name": "R4", "provider": "openai", "model": "gpt-4o", "apiKey": ""})",
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto updated = update_llm_model(page_model(c.model), *state);
    ASSERT_TRUE(updated.ok()) << updated.error();
    check(*updated, !c.stored_key.empty(), c.last_four);
    // Looks at the manager itself, since the answer shows no more than four characters of the key.
    EXPECT_EQ(state->get_models()[0].api_key, c.stored_key);
  }

  // A copy of a model sent without a key takes the original's key; one with a typed key keeps it.
  ASSERT_TRUE(update_llm_model(model_args("a", key), *state).ok());
  // The empty id gives the copy an id of its own, and "a" names the model whose key it takes.
  auto copy = add_llm_model(page_model(R"({"id": "", "name": "Copy", "provider": "openai", "model": "gpt-4o"})"),
                            "a", *state);
  ASSERT_TRUE(copy.ok()) << copy.error();
  check(*copy, true, "WXYZ");
  EXPECT_EQ(state->get_models()[1].api_key, key);
  // The same kind of model without a source to copy from: it ends up with no key, which shows that
  // the key above came from the "a" argument.
  auto fresh = add_llm_model(page_model(R"({"id": "", "name": "New", "provider": "openai", "model": "gpt-4o"})"),
                             std::nullopt, *state);
  ASSERT_TRUE(fresh.ok());
  check(*fresh, false, "");
  EXPECT_EQ(ok_text(get_key_status(*state)), R"({"state":"ok","detail":""})");
}

TEST_F(CommandsTest, SaveFailureReachesThePageAndTheChangeStaysInMemory) {
  fs::create_directories(config.folder() / "roaming");
  // A plain file takes the path where the configuration folder would be created, so saving fails
  // on the folder.
  ASSERT_TRUE(drovelith::platform::write_file_atomically(config.folder() / "roaming" / "cn.drovelith.desktop", "x").ok());
  auto r = add_llm_model(model_args("a", "ka"), std::nullopt, *state);
  // rfind with position 0 tests for a prefix; what follows it is the system's own wording, which
  // differs between platforms.
  EXPECT_EQ(error_text(r).rfind("文件系统错误: ", 0), 0u);
  // The error does not undo the addition: the model stays listed although it could not be saved.
  EXPECT_EQ((*get_llm_models(*state)).size(), 1u);
}

TEST_F(CommandsTest, SettingsCommandsOnAFirstStart) {
  EXPECT_EQ(ok_text(is_first_run(*state)), "true");
  EXPECT_EQ(ok_text(get_analytics_enabled(*state)), "true");
  EXPECT_EQ(ok_text(get_agent_settings(*state)), R"({"maxAgenticIterations":50,"responseLanguage":"system","providerSilenceTimeoutSecs":300,"chatMode":"askBeforeEdit","alwaysAllowTools":[]})");
  EXPECT_EQ(ok_text(get_appearance_config(*state)),
            R"({"theme":"dark","language":"system","fontFamily":"system","fontSize":14})");
  // The four getters above answered from defaults and must not have created the file.
  EXPECT_FALSE(fs::exists(settings_file()));

  EXPECT_EQ(ok_text(complete_first_run(*state)), "null");
  AppSettings expected;
  expected.first_run_completed = true;
  // The expected text comes from settings_text itself, so this checks that only the flag differs
  // from the defaults, not the layout of the file.
  EXPECT_EQ(file(settings_file()), settings_text(expected));
  EXPECT_EQ(ok_text(is_first_run(*state)), "false");
  EXPECT_EQ(ok_text(reset_first_run(*state)), "null");
  EXPECT_EQ(ok_text(is_first_run(*state)), "true");
  // Resetting writes the defaults back; it does not remove the file.
  EXPECT_EQ(file(settings_file()), settings_text(AppSettings{}));
}

TEST_F(CommandsTest, UpdatesReplaceExactlyOneSection) {
  // A model and a finished first run are stored beforehand, so that the checks at the end would
  // notice an update that dropped the other sections.
  ASSERT_TRUE(add_llm_model(model_args("a", "ka"), std::nullopt, *state).ok());
  ASSERT_TRUE(complete_first_run(*state).ok());

  // "large" is stored as 16, and the keys not sent take their defaults: an update replaces its
  // section and does not merge into it.
  EXPECT_EQ(ok_text(update_appearance_config(read<AppearanceSettings>(R"({"theme": "light", "fontSize": "large"})"), *state)),
            R"({"theme":"light","language":"system","fontFamily":"system","fontSize":16})");
  EXPECT_EQ(ok_text(update_agent_settings(read<AgentSettings>(R"({})"), *state)),
            R"({"maxAgenticIterations":50,"responseLanguage":"system","providerSilenceTimeoutSecs":300,"chatMode":"askBeforeEdit","alwaysAllowTools":[]})");
  // The unknown key "x" is skipped and does not reach the answer.
  EXPECT_EQ(ok_text(update_agent_settings(read<AgentSettings>(R"({"maxAgenticIterations": 9, "x": 1})"), *state)),
            R"({"maxAgenticIterations":9,"responseLanguage":"system","providerSilenceTimeoutSecs":300,"chatMode":"askBeforeEdit","alwaysAllowTools":[]})");

  // Read straight from disk, past the manager, to show that the updates were saved and not just
  // kept in memory.
  auto s = load_settings(state->config_dir());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->agent.max_agentic_iterations, 9u);
  EXPECT_EQ(s->appearance.font_size, 16u);
  EXPECT_EQ(s->appearance.theme, "light");
  EXPECT_TRUE(s->first_run_completed);
  EXPECT_TRUE(s->analytics_enabled);
  ASSERT_EQ(s->llm_models.size(), 1u);
  EXPECT_EQ(s->hotkeys, HotkeySettings{});
  EXPECT_EQ(ok_text(get_appearance_config(*state)),
            R"({"theme":"light","language":"system","fontFamily":"system","fontSize":16})");
}

TEST_F(CommandsTest, ChatModeAndAlwaysAllowRulesHaveTheirOwnCommands) {
  const std::string head = R"({"maxAgenticIterations":50,"responseLanguage":"system","providerSilenceTimeoutSecs":300,)";
  EXPECT_EQ(ok_text(set_chat_mode("plan", *state)), head + R"("chatMode":"plan","alwaysAllowTools":[]})");
  EXPECT_EQ(error_text(set_chat_mode("yolo", *state)), "Unknown chat mode: yolo");
  ASSERT_TRUE(add_always_allow_rule("execute_python", *state).ok());
  ASSERT_TRUE(add_always_allow_rule("execute_cmd", *state).ok());
  // The repeated rule must succeed without a second entry, and the order of the first two stays as
  // it was.
  ASSERT_TRUE(add_always_allow_rule("execute_python", *state).ok());
  EXPECT_EQ(ok_text(get_agent_settings(*state)),
            head + R"("chatMode":"plan","alwaysAllowTools":["execute_python","execute_cmd"]})");
  // A page's older copy of the section changes neither the mode nor the rules.
  EXPECT_EQ(ok_text(update_agent_settings(read<AgentSettings>(R"({"maxAgenticIterations": 9})"), *state)),
            R"({"maxAgenticIterations":9,"responseLanguage":"system","providerSilenceTimeoutSecs":300,)"
            R"("chatMode":"plan","alwaysAllowTools":["execute_python","execute_cmd"]})");
  EXPECT_EQ(ok_text(revoke_tool_rule("execute_python", *state)),
            R"({"maxAgenticIterations":9,"responseLanguage":"system","providerSilenceTimeoutSecs":300,)"
            R"("chatMode":"plan","alwaysAllowTools":["execute_cmd"]})");
  // Revoking a rule that is not in the list succeeds and answers with the unchanged section.
  EXPECT_EQ(ok_text(revoke_tool_rule("nothing", *state)),
            R"({"maxAgenticIterations":9,"responseLanguage":"system","providerSilenceTimeoutSecs":300,)"
            R"("chatMode":"plan","alwaysAllowTools":["execute_cmd"]})");
}

TEST_F(CommandsTest, AnalyticsSwitchFollowsOnlyASavedChange) {
  // The commands get this switch by reference, so the test can watch it apart from the stored
  // setting.
  std::atomic<bool> analytics{true};
  EXPECT_EQ(ok_text(set_analytics_enabled(false, *state, analytics)), "null");
  EXPECT_FALSE(analytics.load());
  EXPECT_EQ(ok_text(get_analytics_enabled(*state)), "false");

  // A failed load keeps the switch and the file.
  put_settings("{ nope");
  EXPECT_EQ(error_text(set_analytics_enabled(true, *state, analytics)).rfind("配置格式错误: ", 0),
            0u);
  // It would be true by now had the command set the switch before its load succeeded.
  EXPECT_FALSE(analytics.load());
  EXPECT_EQ(file(settings_file()), "{ nope");
}

TEST_F(CommandsTest, MalformedSettingsFile) {
  // Well-formed JSON with one value of the wrong type: 14.0 is floating point, which the font-size
  // rule refuses.
  const std::string broken = R"({"appearance": {"fontSize": 14.0}})";
  put_settings(broken);
  std::atomic<bool> analytics{true};
  // Column 32 is the last character of `14.0`, which spans columns 29 to 32: the position is where
  // the value ends, not where it starts.
  const std::string format_error =
      "配置格式错误: invalid type: floating point `14.0`, expected a number (12-20) or a string "
      "(\"small\"/\"medium\"/\"large\") at line 1 column 32";
  // The two section getters answer with defaults; every other command fails and writes nothing.
  EXPECT_EQ(ok_text(get_agent_settings(*state)), R"({"maxAgenticIterations":50,"responseLanguage":"system","providerSilenceTimeoutSecs":300,"chatMode":"askBeforeEdit","alwaysAllowTools":[]})");
  EXPECT_EQ(ok_text(get_appearance_config(*state)),
            R"({"theme":"dark","language":"system","fontFamily":"system","fontSize":14})");
  // The first-run flag has nothing to do with fontSize, but the file is parsed as a whole, so one
  // bad value fails this command as well.
  EXPECT_EQ(error_text(is_first_run(*state)), format_error);
  EXPECT_EQ(error_text(get_analytics_enabled(*state)), format_error);
  EXPECT_EQ(error_text(complete_first_run(*state)), format_error);
  EXPECT_EQ(error_text(reset_first_run(*state)), format_error);
  EXPECT_EQ(error_text(update_agent_settings(read<AgentSettings>(R"({})"), *state)), format_error);
  // Not even replacing the faulty section repairs the file, because the rest of it has to be read
  // first.
  EXPECT_EQ(error_text(update_appearance_config(read<AppearanceSettings>(R"({})"), *state)), format_error);
  EXPECT_EQ(error_text(set_analytics_enabled(false, *state, analytics)), format_error);
  EXPECT_TRUE(analytics.load());
  // None of the failed commands may have written, so the user's text is still there to be
  // corrected by hand.
  EXPECT_EQ(file(settings_file()), broken);
}

}  // namespace
