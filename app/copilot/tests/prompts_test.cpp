#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/copilot/prompts.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/utf8.hpp"

namespace copilot = drovelith::copilot;
namespace json = drovelith::json;
using copilot::ActionDefinition;
using copilot::ReadableDefinition;

namespace {

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

std::string notice(std::uint64_t chars) {
  return "\n\n... [内容已截断，原始长度: " + std::to_string(chars) + " 字符] ...";
}

copilot::PreparedReadable prepare_one(std::string value) {
  auto out = copilot::prepare_readables({ReadableDefinition{"n", "d", std::move(value)}});
  EXPECT_EQ(out.size(), 1u);
  return out.at(0);
}

const std::string kBareHead = std::string(copilot::kBasePrompt) + "\n\n" + std::string(copilot::kSkillProtocol);

TEST(SystemPrompt, FixedTexts) {
  EXPECT_EQ(copilot::kBasePrompt.size(), 1267u);
  EXPECT_EQ(copilot::kSkillProtocol.size(), 4328u);
  for (auto text : {copilot::kBasePrompt, copilot::kSkillProtocol}) {
    EXPECT_TRUE(drovelith::is_valid_utf8(text));
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text[text.size() - 2], '\n');
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
  }
  EXPECT_TRUE(copilot::kBasePrompt.starts_with("# Drovelith AI Assistant\n\n你是 Drovelith，"));
  EXPECT_TRUE(copilot::kBasePrompt.ends_with("- 操作完成后简洁报告结果\n"));
  EXPECT_TRUE(copilot::kSkillProtocol.starts_with("# Unreal Engine Skill 系统协议\n\n## 执行接口优先级（必须遵守）\n"));
  EXPECT_TRUE(copilot::kSkillProtocol.ends_with("返回结果\n"));
}

TEST(SystemPrompt, LanguageDirectives) {
  struct Case {
    const char* language;
    std::string prompt;
  } cases[] = {
      {"en", kBareHead + "\n\n**Important**: Please respond to the user in English."},
      {"zh-CN", kBareHead + "\n\n**重要**: 请使用简体中文回复用户。"},
      {"zh-TW", kBareHead + "\n\n**重要**: 請使用繁體中文回覆用戶。"},
      {"system", kBareHead},
      {"", kBareHead},
      {"EN", kBareHead},
      {"zh-cn", kBareHead},
      {"zh-TW ", kBareHead},
  };
  for (const auto& c : cases) EXPECT_EQ(copilot::build_system_prompt({}, {}, c.language), c.prompt) << c.language;
}

TEST(SystemPrompt, ActionsAndContextSections) {
  std::vector<ActionDefinition> actions = {
      {"execute_python", "Run Python code in the editor",
       parsed(R"({"type":"object","properties":{"code":{"type":"string","description":"Python code"},"timeout":{}},"required":["code"]})")},
      {"show_blueprint", "Show a blueprint", json::Value()},
  };
  std::vector<ReadableDefinition> readables = {
      {"Blueprint", "当前蓝图", R"({"name":"BP_Door"})"},
      {"", "Selection", "a\nb"},
  };
  const std::string prompt = copilot::build_system_prompt(copilot::prepare_readables(readables),
                                                          copilot::summarize_actions(actions), "zh-CN");
  const std::string expected = kBareHead +
                               "\n\n"
                               "## 可用的 Actions\n\n"
                               "### execute_python\n"
                               "Run Python code in the editor\n\n"
                               "**参数:**\n"
                               "  - code: string (必需) - Python code\n"
                               "  - timeout: any\n\n"
                               "### show_blueprint\n"
                               "Show a blueprint\n\n"
                               "**参数:**\n"
                               "无参数\n\n"
                               "\n\n"
                               "## 当前上下文\n\n"
                               "### Blueprint \n"
                               "*当前蓝图*\n\n"
                               "```\n"
                               "{\"name\":\"BP_Door\"}\n"
                               "```\n\n"
                               "###  \n"
                               "*Selection*\n\n"
                               "```\n"
                               "a\nb\n"
                               "```\n\n"
                               "\n\n"
                               "**重要**: 请使用简体中文回复用户。";
  EXPECT_EQ(prompt, expected);

  // Readables without actions: the context section follows the skill protocol directly.
  EXPECT_EQ(copilot::build_system_prompt(copilot::prepare_readables({readables[0]}), {}, "system"),
            kBareHead + "\n\n## 当前上下文\n\n### Blueprint \n*当前蓝图*\n\n```\n{\"name\":\"BP_Door\"}\n```\n\n");
}

TEST(SystemPrompt, CutReadableShowsBothNotices) {
  std::string value;
  while (value.size() < 60000) value += "节";  // 20000 characters of three bytes
  const auto prepared = copilot::prepare_readables({ReadableDefinition{"Graph", "Nodes", value}});
  const std::string prompt = copilot::build_system_prompt(prepared, {}, "system");
  const std::string head = kBareHead + "\n\n## 当前上下文\n\n### Graph \n*Nodes*\n\n⚠️ 内容已截断 (原始长度: 20000 字符)\n\n```\n";
  ASSERT_TRUE(prompt.starts_with(head));
  EXPECT_TRUE(prompt.ends_with(notice(20000) + "\n```\n\n"));
  EXPECT_EQ(prompt.size(), head.size() + prepared[0].value.size() + 6);
}

TEST(ReadableCut, LengthsAndCutPoints) {
  struct Case {
    const char* what;
    std::string value;
    std::size_t kept;  // bytes of the value kept before the notice; npos: not cut
  };
  auto ascii = [](std::size_t n) { return std::string(n, 'x'); };
  auto with_at = [&](std::size_t n, std::vector<std::pair<std::size_t, char>> marks) {
    std::string s = ascii(n);
    for (auto [pos, c] : marks) s[pos] = c;
    return s;
  };
  constexpr auto whole = std::string::npos;
  const Case cases[] = {
      {"short", "hello", whole},
      {"exactly the limit", ascii(32000), whole},
      {"one over the limit", ascii(32001), 31938},
      {"no line feed or space", ascii(40000), 31938},
      {"line feed at 31900", with_at(40000, {{31900, '\n'}}), 31900},
      {"line feed wins over a later space", with_at(40000, {{31800, '\n'}, {31900, ' '}}), 31800},
      {"last line feed in the window", with_at(40000, {{31800, '\n'}, {31850, '\n'}}), 31850},
      {"space when no line feed", with_at(40000, {{31900, ' '}}), 31900},
      {"line feed at the window start", with_at(40000, {{31738, '\n'}}), 31738},
      {"line feed just before the window", with_at(40000, {{31737, '\n'}}), 31938},
      {"line feed at the end point is outside", with_at(40000, {{31938, '\n'}}), 31938},
      {"line feed just before the end point", with_at(40000, {{31937, '\n'}}), 31937},
  };
  for (const auto& c : cases) {
    const auto p = prepare_one(c.value);
    EXPECT_EQ(p.full_length, c.value.size()) << c.what;
    if (c.kept == whole) {
      EXPECT_FALSE(p.truncated) << c.what;
      EXPECT_EQ(p.value, c.value) << c.what;
    } else {
      EXPECT_TRUE(p.truncated) << c.what;
      EXPECT_EQ(p.value, c.value.substr(0, c.kept) + notice(c.value.size())) << c.what;
    }
    EXPECT_EQ(p.name, "n");
    EXPECT_EQ(p.description, "d");
  }
}

TEST(ReadableCut, NeverInsideACharacter) {
  // Offsets 0 to 3 put the end point at every position within a three- or four-byte character.
  for (const char* ch : {"节", "😀"}) {
    for (std::size_t offset = 0; offset < 4; ++offset) {
      std::string value(offset, 'a');
      std::uint64_t chars = offset;
      while (value.size() < 50000) {
        value += ch;
        ++chars;
      }
      const auto p = prepare_one(value);
      ASSERT_TRUE(p.truncated);
      EXPECT_EQ(p.full_length, chars);
      ASSERT_TRUE(p.value.ends_with(notice(chars)));
      const std::string kept = p.value.substr(0, p.value.size() - notice(chars).size());
      EXPECT_TRUE(drovelith::is_valid_utf8(kept)) << ch << offset;
      // The cut is at the first character boundary at or after byte 31938.
      EXPECT_GE(kept.size(), 31938u);
      EXPECT_LT(kept.size(), 31938u + std::string_view(ch).size());
      EXPECT_EQ(value.compare(0, kept.size(), kept), 0);
    }
  }

  // A space inside the window after multi-byte text: the look-back start is on a boundary and
  // the space is found; the space itself is dropped.
  std::string value(31800, 'a');
  value += ' ';
  while (value.size() < 40000) value += "节";
  const auto p = prepare_one(value);
  EXPECT_EQ(p.value, std::string(31800, 'a') + notice(31801 + (40000 - 31801 + 2) / 3));
}

TEST(ActionSummary, ParameterTexts) {
  struct Case {
    const char* parameters;
    const char* text;
  } cases[] = {
      {"null", "无参数"},
      {R"("schema")", "无参数"},
      {R"({"type":"object"})", "无参数"},
      {R"({"properties":{}})", "无参数"},
      {R"({"properties":[{"a":1}]})", "无参数"},
      {R"({"properties":{"code":{"type":"string","description":"Python code"}},"required":["code"]})",
       "  - code: string (必需) - Python code"},
      {R"({"properties":{"b":{"type":"integer"},"a":{"type":""}},"required":"b"})", "  - b: integer\n  - a: "},
      {R"({"properties":{"x":{"type":["string","null"],"description":""},"y":5,"z":{"description":7}},"required":[1,"y",null,"z"]})",
       "  - x: any\n  - y: any (必需)\n  - z: any (必需)"},
      {R"({"properties":{"Code":{}},"required":["code"]})", "  - Code: any"},
  };
  for (const auto& c : cases) {
    const auto summaries = copilot::summarize_actions({ActionDefinition{"act", "desc", parsed(c.parameters)}});
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].name, "act");
    EXPECT_EQ(summaries[0].description, "desc");
    EXPECT_EQ(summaries[0].parameters, c.text) << c.parameters;
  }
}

TEST(ActionSummary, ParameterLine) {
  EXPECT_EQ(copilot::format_parameter_line("code", parsed(R"({"type":"string","description":"Python 代码"})"), {"code"}),
            "  - code: string (必需) - Python 代码");
  EXPECT_EQ(copilot::format_parameter_line("n", parsed("true"), {}), "  - n: any");
  EXPECT_EQ(copilot::format_parameter_line("", parsed(R"({"type":"number"})"), {""}), "  - : number (必需)");
}

}  // namespace
