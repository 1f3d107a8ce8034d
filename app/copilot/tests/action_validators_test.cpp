// The argument checks of the tool actions, case by case, and the pure parts of the actions: the
// error texts, the error-reply check, show_blueprint, the Python wrapper and the look-up data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/copilot/action.hpp"
#include "app/copilot/action_execute.hpp"
#include "app/copilot/action_search.hpp"
#include "app/copilot/action_validators.hpp"
#include "app/copilot/editor_tools.hpp"
#include "app/settings/key_file_cipher.hpp"
#include "drovelith/support/breadcrumbs.hpp"

namespace drovelith::copilot {
namespace {

// Text that fails to parse marks the running test as failed without stopping it. The caller then
// gets a default value, so the remaining rows of a table still run.
json::Value parse_value(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Goes through the real JSON conversion, so an absent key and a null one stay distinct: {} makes
// validate_modules report a missing parameter, while {"modules":null} makes it report a wrong
// type.
ActionArgs args_of(std::string_view object) { return action_args_from_json(parse_value(object)); }

// "ok <value>" or the error's display text.
template <class T, class F>
std::string describe(const Result<T, ActionError>& r, F show) {
  // The "ok " prefix lets one string column in a table hold either outcome. `show` runs only on
  // success, after the result has been tested.
  return r ? "ok " + show(*r) : r.error().to_string();
}

// The tables further down compare whole display texts, so a change of wording here has to be
// carried through them too.
TEST(ActionError, DisplayTexts) {
  EXPECT_EQ(ActionError::unknown_action("Search_UE_Skills").to_string(), "Unknown action: Search_UE_Skills");
  EXPECT_EQ(ActionError::missing("query").to_string(), "Missing required parameter: query");
  EXPECT_EQ(ActionError::invalid("nodes", "array").to_string(), "Invalid parameter type for 'nodes': expected array");
  EXPECT_EQ(ActionError::precondition("execute_python", std::string(kEditorNotConnectedMessage)).to_string(),
            "Precondition failed for 'execute_python': Unreal Editor 未连接。请先启动 Unreal Editor 并确保 Drovelith "
            "插件已加载。");
  // Built member by member: the empty second text leaves no trace in the display, and only the
  // third appears after the fixed prefix.
  EXPECT_EQ((ActionError{ActionError::Kind::ExecutionFailed, "", "boom"}).to_string(), "Command execution failed: boom");
  EXPECT_EQ(ActionError::json_error("bad").to_string(), "JSON error: bad");
}

// Comparing dumped text makes member order count: "success" precedes the payload, and "b" stays
// before "a" as it was parsed.
TEST(ActionResult, JsonFormPutsSuccessFirst) {
  EXPECT_EQ(ActionResult::ok(parse_value(R"({"b":1,"a":2})")).to_json().dump(), R"({"success":true,"data":{"b":1,"a":2}})");
  EXPECT_EQ(ActionResult::failure("x").to_json().dump(), R"({"success":false,"error":"x"})");
  // An outcome that holds an error takes the same JSON shape as a failed result, with the error's
  // display text under "error".
  EXPECT_EQ(tool_result_content(ActionOutcome(Err{ActionError::missing("code")})).dump(),
            R"({"success":false,"error":"Missing required parameter: code"})");
  // The payload need not be an object; a bare number is placed under "data" as it is.
  EXPECT_EQ(tool_result_content(ActionOutcome(ActionResult::ok(json::Value(1)))).dump(), R"({"success":true,"data":1})");
}

// Anything but an object gives an empty argument map rather than an error, so a validator given
// that map reports its first required parameter as missing.
TEST(ActionArgs, OnlyAnObjectGivesArguments) {
  EXPECT_EQ(action_args_from_json(parse_value("[1]")).size(), 0u);
  EXPECT_EQ(action_args_from_json(parse_value("null")).size(), 0u);
  EXPECT_EQ(args_of(R"({"a":1,"B":2})").count("b"), 0u) << "keys match exactly";
}

// The search limit tests below show the effect of these conversions: fractions are cut, and huge
// numbers reach the cap instead of wrapping round.
TEST(NumberToI64, SaturatesTruncatesAndZeroesNaN) {
  using L = std::numeric_limits<std::int64_t>;
  EXPECT_EQ(number_to_i64(json::Value(7.9)), 7);
  // Truncation is toward zero; rounding down would give -8.
  EXPECT_EQ(number_to_i64(json::Value(-7.9)), -7);
  // Converting NaN to an integer with a plain cast is undefined in C++, so it needs an answer of
  // its own.
  EXPECT_EQ(number_to_i64(json::Value(std::nan(""))), 0);
  EXPECT_EQ(number_to_i64(json::Value(1e300)), L::max());
  EXPECT_EQ(number_to_i64(json::Value(-1e300)), L::min());
  // The largest unsigned value has the same bits as a signed -1. Read that way, a huge limit would
  // count as too small and become the default; saturating keeps it huge, so it ends at the cap.
  EXPECT_EQ(number_to_i64(json::Value(std::numeric_limits<std::uint64_t>::max())), L::max());
  EXPECT_EQ(number_to_i64(json::Value(L::min())), L::min());
}

TEST(ValidateSearchArgs, QueryAndLimitCases) {
  // The query goes in unquoted, so a query of two blanks shows as four spaces between "ok" and the
  // limit: one from the prefix, two from the query, one separator.
  auto show = [](const SearchArgs& s) { return s.query + " " + std::to_string(s.limit); };
  // A limit is cut to a whole number, replaced by the default when below 1, and capped: 7.9 gives
  // 7, 0.5 becomes 0 and so gives 10 or 5, and 500 gives 50 or 20. Null counts as absent, but a
  // numeric string is an error. The last row has two bad values and reports the query, which shows
  // that it is checked first.
  struct Case {
    const char* args;
    std::string node_search;  // default 10, cap 50
    std::string skill_search;  // default 5, cap 20
  } cases[] = {
      {R"({})", "Missing required parameter: query", "Missing required parameter: query"},
      {R"({"query":3})", "Invalid parameter type for 'query': expected string",
       "Invalid parameter type for 'query': expected string"},
      {R"({"query":""})", "Invalid parameter type for 'query': expected non-empty string",
       "Invalid parameter type for 'query': expected non-empty string"},
      {R"({"query":"  "})", "ok    10", "ok    5"},
      {R"({"query":"print"})", "ok print 10", "ok print 5"},
      {R"({"query":"print","limit":null})", "ok print 10", "ok print 5"},
      {R"({"query":"print","limit":0})", "ok print 10", "ok print 5"},
      {R"({"query":"print","limit":-3})", "ok print 10", "ok print 5"},
      {R"({"query":"print","limit":500})", "ok print 50", "ok print 20"},
      {R"({"query":"print","limit":100})", "ok print 50", "ok print 20"},
      {R"({"query":"print","limit":7.9})", "ok print 7", "ok print 7"},
      {R"({"query":"print","limit":0.5})", "ok print 10", "ok print 5"},
      {R"({"query":"print","limit":1e300})", "ok print 50", "ok print 20"},
      {R"({"query":"print","limit":18446744073709551615})", "ok print 50", "ok print 20"},
      {R"({"query":"x","limit":"5"})", "Invalid parameter type for 'limit': expected number",
       "Invalid parameter type for 'limit': expected number"},
      {R"({"query":"x","limit":true})", "Invalid parameter type for 'limit': expected number",
       "Invalid parameter type for 'limit': expected number"},
      {R"({"query":"x","limit":[5]})", "Invalid parameter type for 'limit': expected number",
       "Invalid parameter type for 'limit': expected number"},
      {R"({"query":3,"limit":"5"})", "Invalid parameter type for 'query': expected string",
       "Invalid parameter type for 'query': expected string"},
  };
  for (const Case& c : cases) {
    // Called without bounds, so this also pins the function's own default arguments.
    EXPECT_EQ(describe(validate_search_args(args_of(c.args)), show), c.node_search) << c.args;
    EXPECT_EQ(describe(validate_search_args(args_of(c.args), 5, 20), show), c.skill_search) << c.args;
  }
  // An oversized query is sent as it is.
  ActionArgs big;
  // Set directly in the map, without a trip through the JSON parser; the value is 1,048,576 bytes
  // long.
  big["query"] = std::string(1 << 20, 'q');
  // Only the length is compared, so a mismatch prints two numbers rather than a megabyte of text.
  EXPECT_EQ(validate_search_args(big)->query.size(), std::size_t{1} << 20);
}

// The list may come as an array or as a string holding one, and both forms must be non-empty. Null
// is a present value of the wrong type, not a missing parameter. Names pass through as given:
// duplicates and empty strings are kept, in order.
TEST(ValidateModules, Cases) {
  auto show = [](const std::vector<std::string>& names) { return json::Value(names).dump(); };
  const std::string expected = "Invalid parameter type for 'modules': expected ";
  struct Case {
    const char* args;
    std::string outcome;
  } cases[] = {
      {R"({})", "Missing required parameter: modules"},
      {R"({"modules":null})", expected + "array or JSON array string"},
      {R"({"modules":{"a":1}})", expected + "array or JSON array string"},
      {R"({"modules":5})", expected + "array or JSON array string"},
      {R"({"modules":"[]"})", expected + "non-empty array"},
      {R"({"modules":[]})", expected + "non-empty array"},
      {R"({"modules":[1]})", expected + "array of strings"},
      {R"({"modules":["a",null]})", expected + "array of strings"},
      {R"({"modules":"{}"})", expected + "array (JSON string must contain an array)"},
      {R"({"modules":"\"core\""})", expected + "array (JSON string must contain an array)"},
      {R"({"modules":["core","core",""]})", R"(ok ["core","core",""])"},
      {R"({"modules":"[\"a\", \"b\"]"})", R"(ok ["a","b"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(validate_modules(args_of(c.args)), show), c.outcome) << c.args;
  // Kept out of the table because the parser's own wording is part of the message; just the fixed
  // text around it is compared.
  auto broken = validate_modules(args_of(R"({"modules":"[core"})"));
  ASSERT_FALSE(broken);
  // A backward search starting at position 0 can match nowhere else, so this is a starts-with
  // test.
  EXPECT_EQ(broken.error().to_string().rfind(expected + "array or valid JSON array string (parse error: ", 0), 0u)
      << broken.error().to_string();
  EXPECT_EQ(broken.error().to_string().back(), ')');
}

TEST(ValidateArgsObject, SkillAndCommandCases) {
  // A skill's argument text is filled with "{}" when none is given, whereas a command's stays
  // empty. The "(none)" below keeps that case apart from an explicit empty object.
  auto skill_show = [](const SkillArgs& s) { return s.module + "." + s.function + " " + s.args_json; };
  auto cmd_show = [](const CommandArgs& c) { return c.cmd + " " + c.args_json.value_or("(none)"); };
  const std::string expected = "Invalid parameter type for 'args': expected ";
  struct Case {
    // Starts with a comma because it is spliced in after the fixed members; the empty text leaves
    // a valid object without "args".
    const char* args;  // the "args" member, or nothing
    std::string skill;
    std::string cmd;
  } cases[] = {
      {"", "ok m.f {}", "ok stat (none)"},
      {R"(,"args":null)", "ok m.f {}", "ok stat (none)"},
      {R"(,"args":"")", "ok m.f {}", "ok stat (none)"},
      {R"(,"args":"{}")", "ok m.f {}", "ok stat {}"},
      {R"(,"args":{})", "ok m.f {}", "ok stat {}"},
      {R"(,"args":{"b": 1, "a": [1, 2]})", R"(ok m.f {"b":1,"a":[1,2]})", R"(ok stat {"b":1,"a":[1,2]})"},
      {R"(,"args":"{ \"b\" : 1 ,  \"a\" : 2 }")", R"(ok m.f {"b":1,"a":2})", R"(ok stat {"b":1,"a":2})"},
      {R"(,"args":[1,2])", expected + std::string(kSkillArgsExpected), expected + std::string(kCommandArgsExpected)},
      {R"(,"args":3)", expected + std::string(kSkillArgsExpected), expected + std::string(kCommandArgsExpected)},
      {R"(,"args":false)", expected + std::string(kSkillArgsExpected), expected + std::string(kCommandArgsExpected)},
      {R"(,"args":"[1]")", expected + "object (JSON string must contain an object)",
       expected + "object (JSON string must contain an object)"},
  };
  // Arguments given as a string are parsed and written out again, so { "b" : 1 ,  "a" : 2 }
  // becomes {"b":1,"a":2}: the spacing goes and the key order stays.
  for (const Case& c : cases) {
    const std::string skill_args = std::string(R"({"module":"m","function":"f")") + c.args + "}";
    // The extra "timeout" member shows that a command check does not reject keys it has no use
    // for.
    const std::string cmd_args = std::string(R"({"cmd":"stat","timeout":5)") + c.args + "}";
    EXPECT_EQ(describe(validate_skill_args(args_of(skill_args)), skill_show), c.skill) << skill_args;
    EXPECT_EQ(describe(validate_command_args(args_of(cmd_args)), cmd_show), c.cmd) << cmd_args;
  }
  EXPECT_EQ(describe(validate_skill_args(args_of(R"({"module":"","function":""})")), skill_show), "ok . {}")
      << "empty names are accepted";
  auto broken = validate_command_args(args_of(R"({"cmd":"x","args":"{oops"})"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string().rfind(expected + "object or valid JSON object string (parse error: ", 0), 0u);

  // Checks run in the order module, function, args. The last row has good names, so the array
  // given as "args" is what gets reported.
  struct NameCase {
    const char* args;
    std::string outcome;
  } names[] = {
      {R"({"function":"f"})", "Missing required parameter: module"},
      {R"({"module":1,"function":"f"})", "Invalid parameter type for 'module': expected string"},
      {R"({"module":"m"})", "Missing required parameter: function"},
      {R"({"module":"m","function":null})", "Invalid parameter type for 'function': expected string"},
      {R"({"module":"m","function":"f","args":[1]})", expected + std::string(kSkillArgsExpected)},
  };
  for (const NameCase& c : names) EXPECT_EQ(describe(validate_skill_args(args_of(c.args)), skill_show), c.outcome) << c.args;
  // An empty command is refused, unlike the empty module and function names accepted above.
  struct CmdCase {
    const char* args;
    std::string outcome;
  } cmds[] = {
      {R"({})", "Missing required parameter: cmd"},
      {R"({"cmd":["stat"]})", "Invalid parameter type for 'cmd': expected string"},
      {R"({"cmd":""})", "Invalid parameter type for 'cmd': expected non-empty string"},
  };
  for (const CmdCase& c : cmds) EXPECT_EQ(describe(validate_command_args(args_of(c.args)), cmd_show), c.outcome) << c.args;
}

TEST(ValidatePythonArgs, Cases) {
  // The code itself is left out, so the table speaks for the timeout and log level alone.
  auto show = [](const PythonArgs& p) { return std::to_string(p.timeout_secs) + " " + p.log_level; };
  // A timeout is cut to whole seconds, replaced by 30 when below 1 and held to 300: 2.9 gives 2,
  // 0.5 gives 30, 1000 gives 300. The two options differ on bad input: a timeout of the wrong type
  // is an error, while an unknown, differently cased or non-string log level falls back to
  // "error".
  struct Case {
    const char* args;
    std::string outcome;
  } cases[] = {
      {R"({})", "Missing required parameter: code"},
      {R"({"code":1})", "Invalid parameter type for 'code': expected string"},
      {R"({"code":""})", "Invalid parameter type for 'code': expected non-empty string"},
      {R"j({"code":"print(1)"})j", "ok 30 error"},
      {R"({"code":"p","timeout":null})", "ok 30 error"},
      {R"({"code":"p","timeout":0})", "ok 30 error"},
      {R"({"code":"p","timeout":-5})", "ok 30 error"},
      {R"({"code":"p","timeout":0.5})", "ok 30 error"},
      {R"({"code":"p","timeout":2.9})", "ok 2 error"},
      {R"({"code":"p","timeout":1000})", "ok 300 error"},
      {R"({"code":"p","timeout":"60"})", "Invalid parameter type for 'timeout': expected number"},
      {R"({"code":"","timeout":"60"})", "Invalid parameter type for 'code': expected non-empty string"},
      {R"({"code":"p","log_level":"warn"})", "ok 30 warn"},
      {R"({"code":"p","log_level":"info"})", "ok 30 info"},
      {R"({"code":"p","log_level":"WARN"})", "ok 30 error"},
      {R"({"code":"p","log_level":3})", "ok 30 error"},
      {R"({"code":"p","log_level":null})", "ok 30 error"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(validate_python_args(args_of(c.args)), show), c.outcome) << c.args;
  // The request waits five seconds longer than the script may run: 30 * 1000 + 5000 = 35000.
  EXPECT_EQ(python_request_timeout_ms(30), 35000u);
  EXPECT_EQ(python_request_timeout_ms(300), 305000u);
  // 4,294,967,295 seconds in milliseconds does not fit 32 bits; the result stops at the maximum,
  // since wrapping could give a very short wait.
  EXPECT_EQ(python_request_timeout_ms(std::numeric_limits<std::uint32_t>::max()),
            std::numeric_limits<std::uint32_t>::max());
}

TEST(PythonWrapper, HeadBase64OfTheCodeTail) {
  EXPECT_EQ(kPythonWrapperHead.size(), 106u);
  EXPECT_EQ(kPythonWrapperTail.size(), 83u);
  // Lengths of 1, 2 and 3 bytes cover the three padding cases of base64: two, one and no "=". The
  // last sample adds multi-byte characters, quotes and line breaks, which must come back byte for
  // byte.
  for (const std::string code : {"print(1)", "a", "ab", "abc", "print('你好')\nx = 1\n"}) {
    const std::string script = python_wrapper_script(code);
    ASSERT_EQ(script.rfind(kPythonWrapperHead, 0), 0u);
    // The head has matched by now, so the script is longer than the tail and the unsigned
    // subtraction cannot wrap.
    ASSERT_EQ(script.substr(script.size() - kPythonWrapperTail.size()), kPythonWrapperTail);
    const std::string middle =
        script.substr(kPythonWrapperHead.size(), script.size() - kPythonWrapperHead.size() - kPythonWrapperTail.size());
    EXPECT_EQ(middle.size() % 4, 0u) << "padded with =";
    auto decoded = crypto::base64_decode(middle);
    ASSERT_TRUE(decoded.ok()) << middle;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), code);
  }
  // A fixed expected text, since the round trip above would also pass if encoder and decoder
  // shared the same mistake. Eight bytes give twelve characters, one of them padding.
  EXPECT_EQ(python_wrapper_script("print(1)"), std::string(kPythonWrapperHead) + "cHJpbnQoMSk=" +
                                                   std::string(kPythonWrapperTail));
}

// Swaps the process-wide crash report client for a recording one during a test. The framework
// builds a new fixture for each test, so every record starts empty.
class WithCrashReports : public ::testing::Test {
 protected:
  WithCrashReports() : client_(std::make_shared<RecordingCrashReportClient>()) {
    set_crash_report_client(client_);
    set_analytics_enabled_flag(true);
  }
  // Runs before client_ is destroyed, so the recording client is unregistered while it still
  // exists.
  ~WithCrashReports() override { set_crash_report_client(nullptr); }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& e : client_->events()) out.push_back(e.message);
    return out;
  }
  std::shared_ptr<RecordingCrashReportClient> client_;
};

using CheckUEResponse = WithCrashReports;

// A reply is an error only when it is an object whose "status" is exactly "error", in lower case.
// Code and message are looked up separately, at the top level and then under "error", so a top
// code can join a nested message: "TOP: nested". Values that are not strings count as absent and
// give "UNKNOWN" or "Unknown error".
TEST_F(CheckUEResponse, ErrorRepliesAndOthers) {
  struct Case {
    const char* reply;
    // Empty when the reply is not an error and the caller should go on to use it.
    std::optional<std::string> text;
  } cases[] = {
      {R"({"status":"error","code":"NOT_FOUND","message":"no such module"})", "NOT_FOUND: no such module"},
      {R"({"status":"error","error":{"code":"E1","message":"nested"}})", "E1: nested"},
      {R"({"status":"error","code":"TOP","error":{"code":"E1","message":"nested"}})", "TOP: nested"},
      {R"({"status":"error"})", "UNKNOWN: Unknown error"},
      {R"({"status":"error","code":5,"message":["x"]})", "UNKNOWN: Unknown error"},
      // The editor's own words, rather than a lost message.
      {R"({"status":"error","error":"module crashed"})", "UNKNOWN: module crashed"},
      {R"({"status":"error","code":"E2","error":"module crashed"})", "E2: module crashed"},
      {R"({"status":"success","code":"X","message":"y"})", std::nullopt},
      {R"({"status":"ERROR","code":"X","message":"y"})", std::nullopt},
      {R"({"code":"X","message":"y"})", std::nullopt},
      {R"([{"status":"error"}])", std::nullopt},
      {R"("error")", std::nullopt},
  };
  std::vector<std::string> reported;
  for (const Case& c : cases) {
    EXPECT_EQ(check_ue_response(parse_value(c.reply)), c.text) << c.reply;
    // Collects the report each error row should leave behind, in table order.
    if (c.text) reported.push_back("ue_response_error: " + *c.text);
  }
  // Comparing the whole list also catches a report made for a reply that is not an error, or one
  // made twice.
  EXPECT_EQ(errors(), reported);
}

// Both keys must be present before either type is looked at: {"nodes":{}} reports the absent edges
// although its nodes are wrong too. Elements are not checked, so a bare 3 among the nodes passes,
// and the output puts nodes first whatever the input order.
TEST(ShowBlueprint, PresenceBeforeTypes) {
  auto show = [](const ActionResult& r) { return r.to_json().dump(); };
  struct Case {
    const char* args;
    std::string outcome;
  } cases[] = {
      {R"({"nodes":[],"edges":[]})", R"(ok {"success":true,"data":{"nodes":[],"edges":[]}})"},
      {R"({"edges":[{"from":"a"}],"nodes":[{"id":"a"},3]})",
       R"(ok {"success":true,"data":{"nodes":[{"id":"a"},3],"edges":[{"from":"a"}]}})"},
      {R"({})", "Missing required parameter: nodes"},
      {R"({"nodes":{}})", "Missing required parameter: edges"},
      {R"({"nodes":{},"edges":"[]"})", "Invalid parameter type for 'nodes': expected array"},
      {R"({"nodes":"[]","edges":[]})", "Invalid parameter type for 'nodes': expected array"},
      {R"({"nodes":[],"edges":null})", "Invalid parameter type for 'edges': expected array"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(show_blueprint(args_of(c.args)), show), c.outcome) << c.args;
}

using LookupResult = WithCrashReports;

TEST_F(LookupResult, ReplyShapes) {
  // These members open the data of each successful result, ahead of the count and the list.
  json::Value head = parse_value(R"({"query":"print","limit":10})");
  struct Case {
    // No data and empty text differ: the first is an empty result with count 0, the second fails
    // to parse and is handed on as "raw_response" without a count. The count is the length of an
    // array; an object is passed on whole with count 0.
    std::optional<std::string> data;
    std::string result;
  } cases[] = {
      {std::nullopt, R"({"success":true,"data":{"query":"print","limit":10,"count":0,"results":[]}})"},
      {"[1,2,3]", R"({"success":true,"data":{"query":"print","limit":10,"count":3,"results":[1,2,3]}})"},
      {R"({"status":"success","data":[1]})",
       R"({"success":true,"data":{"query":"print","limit":10,"count":0,"results":{"status":"success","data":[1]}}})"},
      {"not json", R"({"success":true,"data":{"query":"print","limit":10,"raw_response":"not json"}})"},
      {"", R"({"success":true,"data":{"query":"print","limit":10,"raw_response":""}})"},
      {R"({"status":"error","code":"E","message":"m"})", R"({"success":false,"error":"E: m"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lookup_result(head, "results", c.data).to_json().dump(), c.result) << c.data.value_or("(none)");
  }
  // The caller picks the name of the list member, here "skills" in place of "results".
  EXPECT_EQ(lookup_result(parse_value(R"({"modules":["a"]})"), "skills", std::nullopt).to_json().dump(),
            R"({"success":true,"data":{"modules":["a"],"count":0,"skills":[]}})");
  // One row holds an error reply, so exactly one report is expected; text that does not parse
  // leaves none.
  EXPECT_EQ(errors(), std::vector<std::string>{"ue_response_error: E: m"});
}

TEST(ElapsedMs, WholeMilliseconds) {
  using namespace std::chrono;
  EXPECT_EQ(elapsed_ms(milliseconds(1500)), 1500u);
  // The rest is dropped, not rounded: 2.999999 ms counts as 2.
  EXPECT_EQ(elapsed_ms(nanoseconds(2'999'999)), 2u);
  EXPECT_EQ(elapsed_ms(seconds(3) + nanoseconds(999'999)), 3000u);
  // A negative span gives 0; converted straight to an unsigned count it would become enormous.
  EXPECT_EQ(elapsed_ms(-seconds(1)), 0u);
}

// The list the chat page imports is the one the back end offers: the seven editor actions.
TEST(EditorTools, TheSharedListHoldsTheSevenEditorActionsWithObjectSchemas) {
  const auto& tools = editor_tool_definitions();
  // Stops the test on a mismatch, before the first entry is read by index below.
  ASSERT_EQ(tools.size(), kEditorActions.size());
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t.name);
    EXPECT_FALSE(t.description.empty()) << t.name;
    // The empty fallback turns an absent "type" into an ordinary mismatch that names the tool.
    EXPECT_EQ(t.parameters.value("type", ""), "object") << t.name;
    EXPECT_TRUE(t.parameters["properties"].is_object()) << t.name;
    EXPECT_TRUE(t.parameters["required"].is_array()) << t.name;
  }
  std::vector<std::string> actions(kEditorActions.begin(), kEditorActions.end());
  // Both lists are sorted first, so this compares names regardless of order and still catches a
  // duplicate or a stray one.
  std::sort(names.begin(), names.end());
  std::sort(actions.begin(), actions.end());
  EXPECT_EQ(names, actions);
  // Position matters for this entry alone: the next check reads its schema by index.
  EXPECT_EQ(tools[0].name, "execute_python");
  EXPECT_EQ(tools[0].parameters["required"], json::Value::array({"code"}));
}

}  // namespace
}  // namespace drovelith::copilot
