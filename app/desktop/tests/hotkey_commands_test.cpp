/*
 * Tests the hotkey commands against a temporary settings file and a fake shortcut facility that
 * logs its calls. The fixture owns the configuration, its manager, the facility and the context
 * handed to the commands, and start() registers the stored shortcut before a change is tried. A
 * change saves the settings first, then releases the old global shortcut, then parses and
 * registers the new one. The tests therefore compare the answer, the stored settings, the call log
 * and the live registrations after the points where it can stop. The last test runs the commands
 * from several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/hotkeys.hpp"
#include "platform/file_io.hpp"
#include "platform/sim/app_data_dir.hpp"
#include "platform/sim/global_shortcut_fake.hpp"
#include "platform/sim/temp_folder.hpp"
#include "tests/support/temp_configuration.hpp"

namespace fs = std::filesystem;
namespace json = drovelith::json;
using namespace drovelith::app;
using drovelith::copilot::LLMConfigManager;
using drovelith::platform::FakeGlobalShortcuts;
using drovelith::platform::parse_shortcut;
using drovelith::platform::shortcut_text;
using drovelith::platform::ShortcutState;
using Call = FakeGlobalShortcuts::Call;

namespace {

// Compared with dump() character for character, so the key order and the missing spaces are part
// of the expectation.
constexpr char kDefaults[] = R"({"global":{"toggleSidebar":"Ctrl+Shift+S"},"local":{"sendMessage":"Enter"}})";

// The flag is the facility's answer: a refused attempt is logged too, with ok false, while a text
// that does not parse leaves no entry.
Call registered(const char* s, bool ok = true) { return {Call::Kind::Register, s, ok}; }
Call released(const char* s, bool ok = true) { return {Call::Kind::Unregister, s, ok}; }

class HotkeyCommandsTest : public ::testing::Test {
 protected:
  fs::path settings_file() const { return configuration.settings_file(); }
  void put_settings(std::string_view text) {
    // ASSERT_TRUE leaves only this helper, not the calling test, and compiles only in a function
    // returning void.
    ASSERT_TRUE(configuration.put_settings(text));
  }
  std::string file() const {
    auto r = drovelith::platform::read_whole_file(settings_file());
    return r.ok() ? *r : std::string("<missing>");
  }
  // Goes through JSON as a page's argument does, so the texts reach the command as given, spaces
  // and letter case included.
  static drovelith::copilot::HotkeySettings config(const std::string& toggle, const std::string& send = "Enter") {
    return read(json::Value{{"global", {{"toggleSidebar", toggle}}}, {"local", {{"sendMessage", send}}}});
  }
  // The record as the dispatcher reads the page's `config`.
  static drovelith::copilot::HotkeySettings read(const json::Value& v) {
    auto r = json::from_value<drovelith::copilot::HotkeySettings>(v);
    EXPECT_TRUE(r.ok()) << v.dump();
    return r.ok() ? *r : drovelith::copilot::HotkeySettings{};
  }
  // Gives a marker text on failure, so the caller's comparison fails as well instead of
  // dereferencing an error.
  static std::string ok_text(const CommandResult& r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r->dump() : std::string("<error>");
  }
  static std::string error_text(const CommandResult& r) {
    EXPECT_FALSE(r.ok()) << (r.ok() ? r->dump() : "");
    return r.ok() ? std::string("<ok>") : r.error();
  }
  // Registers the stored shortcut as the start-up does, then forgets the calls.
  void start() {
    (void)register_shortcut_at_start(*state, context, nullptr);
    // Empties the call log only. The shortcut stays registered, which is why the change tests
    // expect its release as the first logged call.
    facility.clear_calls();
  }
  std::string stored_toggle() const { return state->get_hotkey_settings().global.toggle_sidebar; }

  // Declaration order matters from here on: state is made from configuration, and context is built
  // over facility, so each member must follow what it uses.
  drovelith::testing::TempConfiguration configuration;
  std::shared_ptr<LLMConfigManager> state = configuration.manager();
  FakeGlobalShortcuts facility;
  std::atomic<int> presses{0};
  GlobalShortcutContext context{facility, [this](const drovelith::platform::Shortcut&, ShortcutState s) {
                                  // Releases reach the handler as well, so they have to be
                                  // filtered out for a press and its release to count as one.
                                  if (s == ShortcutState::Pressed) ++presses;
                                }};
};

// The text is split at each plus sign and every piece is trimmed, Unicode spaces included. A piece
// equal to "ctrl" in any letter case becomes CmdOrCtrl and the others keep their spelling. Empty
// pieces survive, so "Ctrl++S" gives "CmdOrCtrl++S" and " + " gives "+"; rejecting them is left to
// the parser.
TEST(NormalizeShortcut, TrimsPiecesAndRewritesCtrlOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ctrl+Shift+S", "CmdOrCtrl+Shift+S"},
      {"ctrl + shift + s", "CmdOrCtrl+shift+s"},
      {"CTRL+Alt+K", "CmdOrCtrl+Alt+K"},
      {"Control+S", "Control+S"},
      {"Ctrlx+S", "Ctrlx+S"},
      {"", ""},
      {"Ctrl++S", "CmdOrCtrl++S"},
      {" + ", "+"},
      {"ctrl+ctrl", "CmdOrCtrl+CmdOrCtrl"},
      {"\u3000Ctrl\u00A0+S", "CmdOrCtrl+S"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_shortcut(in), out) << in;
}

TEST_F(HotkeyCommandsTest, GetGivesTheStoredHotkeysOrTheDefaults) {
  EXPECT_EQ(ok_text(get_hotkey_config(*state)), kDefaults);
  // Answering with the defaults must not create the file.
  EXPECT_FALSE(fs::exists(settings_file()));
  put_settings(R"({"hotkeys": {"global": {"toggleSidebar": "Alt+F1"}}})");
  EXPECT_EQ(ok_text(get_hotkey_config(*state)),
            R"({"global":{"toggleSidebar":"Alt+F1"},"local":{"sendMessage":"Enter"}})");
  // Reading falls back to the defaults on a broken file, whereas update and reset fail on it.
  put_settings("{not json");
  EXPECT_EQ(ok_text(get_hotkey_config(*state)), kDefaults);
}

TEST_F(HotkeyCommandsTest, StartRegistersTheStoredShortcutWithTheHandler) {
  std::vector<std::string> notes;
  auto r = register_shortcut_at_start(*state, context, [&](const std::string& t, const std::string& b) {
    notes.push_back(t + "|" + b);
  });
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(facility.calls(), (std::vector<Call>{registered("Ctrl+Shift+S")}));
  EXPECT_TRUE(facility.press(*parse_shortcut("Ctrl+Shift+S")));
  EXPECT_TRUE(facility.press(*parse_shortcut("Ctrl+Shift+S"), ShortcutState::Released));
  EXPECT_EQ(presses.load(), 1);
}

// Covers both ways to fail: "ctrl+Foo" does not parse, and Ctrl+Alt+T parses but is refused by the
// facility. Either way the notification quotes the stored text, so the user sees "ctrl+Foo" and
// not the normalized "CmdOrCtrl+Foo".
TEST_F(HotkeyCommandsTest, StartFailureShowsOneNotificationWithTheStoredText) {
  struct Case {
    const char* stored;
    bool refuse;
  };
  for (const Case c : {Case{"ctrl+Foo", false}, Case{"Ctrl+Alt+T", true}}) {
    put_settings(std::string(R"({"hotkeys": {"global": {"toggleSidebar": ")") + c.stored + "\"}}}");
    if (c.refuse) facility.refuse(*parse_shortcut("Ctrl+Alt+T"), "taken");
    std::vector<std::string> notes;
    auto r = register_shortcut_at_start(*state, context, [&](const std::string& t, const std::string& b) {
      notes.push_back(t + "|" + b);
    });
    EXPECT_FALSE(r.ok()) << c.stored;
    EXPECT_EQ(notes, (std::vector<std::string>{std::string("快捷键注册失败|快捷键 ") + c.stored +
                                               " 可能已被其他应用占用，请在设置中更改。"}));
    EXPECT_TRUE(facility.registered().empty());
  }
}

TEST_F(HotkeyCommandsTest, ChangingOnlyTheLocalKeySavesAndLeavesTheShortcut) {
  start();
  EXPECT_EQ(ok_text(update_hotkey_config(config("Ctrl+Shift+S", "Ctrl+Enter"), *state, context)),
            R"({"global":{"toggleSidebar":"Ctrl+Shift+S"},"local":{"sendMessage":"Ctrl+Enter"}})");
  EXPECT_EQ(state->get_hotkey_settings().local.send_message, "Ctrl+Enter");
  // The old and new global texts are equal, so the facility is not called and the earlier
  // registration stays live.
  EXPECT_TRUE(facility.calls().empty());
  EXPECT_EQ(facility.registered(), (std::vector<std::string>{"Ctrl+Shift+S"}));
}

TEST_F(HotkeyCommandsTest, ChangingTheGlobalKeyReplacesTheRegistration) {
  start();
  EXPECT_EQ(ok_text(update_hotkey_config(config("Ctrl+Alt+K"), *state, context)),
            R"({"global":{"toggleSidebar":"Ctrl+Alt+K"},"local":{"sendMessage":"Enter"}})");
  EXPECT_EQ(facility.calls(), (std::vector<Call>{released("Ctrl+Shift+S"), registered("Ctrl+Alt+K")}));
  // press() gives false when the combination is not registered, so only the next press reaches the
  // handler and the count ends at 1.
  EXPECT_FALSE(facility.press(*parse_shortcut("Ctrl+Shift+S")));
  EXPECT_TRUE(facility.press(*parse_shortcut("Ctrl+Alt+K")));
  EXPECT_EQ(presses.load(), 1);
  EXPECT_EQ(stored_toggle(), "Ctrl+Alt+K");
}

// A change is detected from the text, not from the parsed combination, so a different letter case
// is enough. Both calls then name the same combination, and the release has to come first or it
// would take away the new registration.
TEST_F(HotkeyCommandsTest, AnotherSpellingOfTheSameCombinationReRegistersIt) {
  start();
  EXPECT_TRUE(update_hotkey_config(config("ctrl+shift+s"), *state, context).ok());
  EXPECT_EQ(facility.calls(), (std::vector<Call>{released("Ctrl+Shift+S"), registered("Ctrl+Shift+S")}));
  EXPECT_EQ(facility.registered(), (std::vector<std::string>{"Ctrl+Shift+S"}));
}

// The failure undoes nothing: the new text stays saved and the old shortcut stays released,
// leaving no global shortcut until a later change succeeds.
TEST_F(HotkeyCommandsTest, UnparsableNewShortcutFailsAfterSavingAndReleasingTheOld) {
  start();
  // The message names the text twice, first as the user typed it and then as normalized for the
  // parser.
  EXPECT_EQ(error_text(update_hotkey_config(config("Ctrl+Foo"), *state, context)),
            "快捷键 Ctrl+Foo 可能已被其他应用占用: Failed to parse shortcut: CmdOrCtrl+Foo: UnsupportedKey(\"Foo\")");
  EXPECT_EQ(facility.calls(), (std::vector<Call>{released("Ctrl+Shift+S")}));
  EXPECT_TRUE(facility.registered().empty());
  EXPECT_EQ(ok_text(get_hotkey_config(*state)),
            R"({"global":{"toggleSidebar":"Ctrl+Foo"},"local":{"sendMessage":"Enter"}})");

  // From the unparsable text the next change registers again; the old text is not released.
  facility.clear_calls();
  EXPECT_TRUE(update_hotkey_config(config("Alt+F2"), *state, context).ok());
  EXPECT_EQ(facility.calls(), (std::vector<Call>{registered("Alt+F2")}));
}

TEST_F(HotkeyCommandsTest, RefusedNewShortcutFailsWithTheFacilityText) {
  start();
  facility.refuse(*parse_shortcut("Ctrl+Alt+T"), "the key combination Ctrl+Alt+T is already grabbed by another X client");
  // The leading space shows that only the facility gets the normalized form; the message, with its
  // double space, and the stored setting keep the raw text.
  EXPECT_EQ(error_text(update_hotkey_config(config(" Ctrl + Alt + T"), *state, context)),
            "快捷键  Ctrl + Alt + T 可能已被其他应用占用: Failed to register shortcut: the key combination Ctrl+Alt+T "
            "is already grabbed by another X client");
  EXPECT_EQ(facility.calls(), (std::vector<Call>{released("Ctrl+Shift+S"), registered("Ctrl+Alt+T", false)}));
  EXPECT_EQ(stored_toggle(), " Ctrl + Alt + T");
}

TEST_F(HotkeyCommandsTest, ResetWithTheDefaultStoredRewritesTheFileOnly) {
  // No global shortcut is stored, so the default is already in force and the reset finds nothing
  // to register anew. The version key checks that saving keeps settings outside the hotkeys.
  put_settings(R"({"version": 3, "hotkeys": {"local": {"sendMessage": "Ctrl+Enter"}}})");
  start();
  EXPECT_EQ(ok_text(reset_hotkey_config(*state, context)), kDefaults);
  EXPECT_TRUE(facility.calls().empty());
  EXPECT_NE(file().find("\"sendMessage\": \"Enter\""), std::string::npos) << file();
  EXPECT_NE(file().find("\"version\": 3"), std::string::npos) << file();
}

TEST_F(HotkeyCommandsTest, ResetReplacesAnotherShortcutAndSucceedsEvenWhenRefused) {
  put_settings(R"({"hotkeys": {"global": {"toggleSidebar": "Alt+F1"}}})");
  start();
  EXPECT_EQ(ok_text(reset_hotkey_config(*state, context)), kDefaults);
  EXPECT_EQ(facility.calls(), (std::vector<Call>{released("Alt+F1"), registered("Ctrl+Shift+S")}));

  ASSERT_TRUE(update_hotkey_config(config("Alt+F1"), *state, context).ok());
  // Unlike an update, a reset answers with the defaults even when the registration is refused; the
  // failed attempt shows only in the call log.
  facility.refuse(*parse_shortcut("Ctrl+Shift+S"), "taken");
  facility.clear_calls();
  EXPECT_EQ(ok_text(reset_hotkey_config(*state, context)), kDefaults);
  EXPECT_EQ(facility.calls(), (std::vector<Call>{released("Alt+F1"), registered("Ctrl+Shift+S", false)}));
  EXPECT_EQ(stored_toggle(), "Ctrl+Shift+S");
}

TEST_F(HotkeyCommandsTest, UnreadableSettingsFailTheChangesAndRegisterNothing) {
  put_settings("{\"hotkeys\": ");
  start();
  const std::string before = file();
  const std::string update = error_text(update_hotkey_config(config("Alt+F1"), *state, context));
  const std::string reset = error_text(reset_hotkey_config(*state, context));
  // rfind with position 0 can match only at the start, so this is a prefix test; the parser's own
  // wording after the prefix is left open.
  for (const auto& e : {update, reset}) EXPECT_EQ(e.rfind("配置格式错误: ", 0), 0u) << e;
  // The save comes before the release, so a failed save leaves the registered shortcut alone.
  EXPECT_TRUE(facility.calls().empty());
  EXPECT_EQ(file(), before);
}

TEST_F(HotkeyCommandsTest, ArgumentIsReadByTheHotkeyRecordRules) {
  // Missing sections and texts take their defaults; unknown keys are ignored.
  EXPECT_EQ(ok_text(update_hotkey_config(read({{"local", json::Value::object()}, {"x", 1}}), *state, context)),
            kDefaults);
  // A malformed record does not read, so the dispatcher refuses the call before the command runs.
  auto wrong = json::from_value<drovelith::copilot::HotkeySettings>(json::Value{{"global", 5}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().text().find("struct GlobalHotkeySettings"), std::string::npos) << wrong.error().text();
  // Holds for the first update too, since its global text equals the default already in force.
  EXPECT_TRUE(facility.calls().empty());
}

TEST_F(HotkeyCommandsTest, ConcurrentChangesLeaveExactlyTheStoredShortcutRegistered) {
  start();
  // A slow facility, as a real one that answers from the main thread is: without one lock around
  // each command's save and re-registration, two commands interleave and leave a stray shortcut.
  facility.set_call_hook([] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
  constexpr int kRounds = 100;
  std::vector<std::thread> threads;
  for (const char* text : {"Alt+F1", "Alt+F2", "Alt+F3"}) {
    // text is copied because the loop variable is gone before the thread ends.
    threads.emplace_back([&, text] {
      for (int i = 0; i < kRounds; ++i) {
        // Rounds 9, 19 and so on up to 99 reset instead, so each thread mixes 10 resets into 90
        // updates.
        auto r = i % 10 == 9 ? reset_hotkey_config(*state, context) : update_hotkey_config(config(text), *state, context);
        EXPECT_TRUE(r.ok()) << r.error();
      }
    });
  }
  // The final state may be read only after all threads have finished.
  for (auto& t : threads) t.join();
  // Which command comes last varies from run to run, so only the agreement between store and
  // facility is checked. The stored text is parsed and printed again to match the facility's
  // spelling.
  EXPECT_EQ(facility.registered(), (std::vector<std::string>{shortcut_text(*parse_shortcut(stored_toggle()))}));
}

}  // namespace
