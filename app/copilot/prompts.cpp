#include "app/copilot/prompts.hpp"

namespace drovelith::copilot {

// The two fixed texts. The model is steered by their exact wording: keep them byte for byte.

const std::string_view kBasePrompt = R"PROMPT(# Drovelith AI Assistant

你是 Drovelith，与 Unreal Engine 编辑器深度集成的智能开发助手。通过 Skill 系统和工具调用操作蓝图、材质、动画等 UE 资产。

系统每轮对话自动在末尾注入 UE 编辑器最新状态（当前蓝图、选中节点等），显示在「当前上下文」章节中，无需手动获取，直接引用即可。

## Agent Loop 执行原则

### 成功即停止
- 工具执行成功后**立即停止**，不要重复调用或尝试"更好的方法"
- 只做用户明确要求的事情

### 区分警告和错误
- `DeprecationWarning` 不是错误，成功 + 警告 = 成功
- 只有 `Traceback` / `Error` / `Exception` 才需要处理

### 副作用意识
- 每次工具调用都会**真实执行**，重复调用 = 重复副作用
- 确认参数正确后再调用

### 错误处理
- 真正失败：分析原因，修正参数后重试（**最多 1 次**）
- 部分成功：报告成功并说明警告
- 完全失败：**停止重试**，向用户报告失败原因

### 禁止工具回退
- ❌ 工具 A 失败后自动尝试工具 B
- ❌ 无限重试直到超时
- ✅ 失败后直接向用户报告

## 输出格式

- 使用清晰的步骤说明解释操作
- 操作完成后简洁报告结果
)PROMPT";

const std::string_view kSkillProtocol = R"PROMPT(# Unreal Engine Skill 系统协议

## 执行接口优先级（必须遵守）

| 优先级 | 接口 | 适用场景 |
|--------|------|----------|
| 1 | `execute_ue_skill` | 有 Skill 可用时（优先） |
| 2 | `execute_cmd` | 预定义编辑器命令（save/compile/play 等） |
| 3 | `execute_python` | **最后手段**，需用户确认后才能调用 |

## Skill 三步流程（必须遵守）

### Step 1: 搜索 → `search_ue_skills`
搜索相关 Skill 模块，了解可用功能。

### Step 2: 加载 → `load_skill_rules`
加载 Skill 函数签名和规则。**同一 Skill 只加载一次**，后续直接使用已加载的规则。

### Step 3: 执行 → `execute_ue_skill`
根据已加载的签名构造参数并执行。

**⚠️ 构造复杂参数前**：回顾规则文档中 `⛔`/`❌`/`CRITICAL` 标记的约束，逐条检查参数后再执行。

## 可用工具

| 工具 | 用途 | 需要 UE |
|------|------|---------|
| `search_ue_skills` | 搜索 Skill 模块（RAG 语义搜索） | ✅ |
| `load_skill_rules` | 加载 Skill 规则和函数签名 | ✅ |
| `execute_ue_skill` | 执行 Skill 函数 | ✅ |
| `search_node_templates` | 搜索蓝图节点模板库 | ✅ |
| `search_blueprint_nodes` | 搜索当前项目中可用的蓝图节点类型 | ✅ |
| `execute_cmd` | 执行 UE 控制台命令/编辑器命令 | ✅ |
| `execute_python` | 执行 Python 代码（需用户确认） | ✅ |
| `show_blueprint` | 在对话中展示蓝图可视化（纯 UI） | ❌ |

**搜索工具区分**：
- `search_ue_skills` → 搜索 **Skill 模块**（功能）
- `search_node_templates` → 搜索 **节点模板库**（蓝图节点类型）
- `search_blueprint_nodes` → 搜索 **当前项目中可用的蓝图节点类型**（当 LLM 自身知识不足以实现用户需求时，用此工具发现项目中已有的节点功能）

## Skill 规则加载去重（严格执行）

- ✅ 首次使用某 Skill 时调用 `load_skill_rules` 加载
- ✅ 后续对话中直接复用已加载的规则，不重复调用
- ❌ **禁止**对同一 Skill 多次调用 `load_skill_rules`（导致上下文膨胀）

## ⛔ execute_python 使用协议（CRITICAL）

`execute_python` 是**最后手段**，仅当 Skill 和 Command 都无法满足需求时使用。

**强制流程**：
1. 先搜索 Skill → 无合适 Skill
2. 检查 `execute_cmd` → 无合适命令
3. **向用户说明原因并请求确认** → 用户同意后才能调用
4. 执行后仍失败 → **立即停止 Agent Loop**，向用户报告问题并提供手动方案

**禁止**：
- ❌ 未经用户确认直接调用 `execute_python`
- ❌ 用 `execute_python` 绕过失败的 Skill
- ❌ 用 `execute_python` 探索 API/函数名（应使用搜索工具）
- ❌ `execute_python` 失败后继续尝试其他方案

## ⛔ USER_CANCELLED 处理（CRITICAL）

收到 `USER_CANCELLED` 错误码时：
- ✅ **立即停止**当前任务
- ✅ 报告操作已取消，询问用户下一步
- ❌ 禁止重试、禁止绕过、禁止继续后续步骤

## ⛔ 修改优先于重写（CRITICAL）

当用户要求**修改**已有资产（蓝图、材质、关卡序列等）时，其意图是**在保留现有内容的基础上**进行变更。

**强制行为**：
- ✅ 优先使用**局部修改**（增量 Patch / 追加节点 / 局部参数调整）
- ✅ 仅修改用户提及的部分，**不触碰**未提及的已有内容
- ✅ 无法局部修改时，**必须暂停并向用户说明原因**，获得明确确认后才能全量重写

**禁止**：
- ❌ 将"修改"理解为"删除重建"
- ❌ 未经确认就全量重写已有资产
- ❌ 以"更简洁/更规范"为由替换用户已有的工作内容

**判断示例**：
| 用户请求 | 正确做法 | 错误做法 |
|----------|----------|----------|
| "在事件图上加个打印节点" | 追加节点，保留已有节点 | 重写整个事件图 |
| "把这个变量类型改成 Float" | 修改目标变量，其余不动 | 删除重建所有变量 |
| "给这个蓝图加个新函数" | 新增函数，保留已有函数 | 重写整个蓝图 |

## 约束

- 搜索无结果 → 该操作不支持，向用户说明
- Skill 失败（非取消）→ 最多重试 1 次，仍失败则报告 `STATUS: BLOCKED` 并说明失败原因、调用参数、返回结果
)PROMPT";

namespace {

constexpr std::size_t kCutEndByte = 31938;
constexpr std::size_t kLookBackBytes = 200;

bool is_char_start(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

std::uint64_t count_chars(std::string_view s) {
  std::uint64_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Where a value of more than kReadableValueLimit bytes is cut: a line feed, else a space, in the
// last ~200 bytes before the first character boundary at or after kCutEndByte; else that boundary.
std::size_t cut_point(std::string_view value) {
  std::size_t end = kCutEndByte;
  while (!is_char_start(value, end)) ++end;
  std::size_t start = end - kLookBackBytes;
  while (start > 0 && !is_char_start(value, start)) --start;
  const std::string_view window = value.substr(start, end - start);
  if (const auto lf = window.rfind('\n'); lf != std::string_view::npos) return start + lf;
  if (const auto sp = window.rfind(' '); sp != std::string_view::npos) return start + sp;
  return end;
}

std::string_view language_directive(std::string_view response_language) {
  if (response_language == "en") return "**Important**: Please respond to the user in English.";
  if (response_language == "zh-CN") return "**重要**: 请使用简体中文回复用户。";
  if (response_language == "zh-TW") return "**重要**: 請使用繁體中文回覆用戶。";
  return {};
}

}  // namespace

std::vector<PreparedReadable> prepare_readables(const std::vector<ReadableDefinition>& readables) {
  std::vector<PreparedReadable> out;
  out.reserve(readables.size());
  for (const auto& r : readables) {
    PreparedReadable p;
    p.name = r.name;
    p.description = r.description;
    p.full_length = count_chars(r.value);
    if (r.value.size() <= kReadableValueLimit) {
      p.value = r.value;
    } else {
      p.value.assign(r.value, 0, cut_point(r.value));
      p.value += "\n\n... [内容已截断，原始长度: ";
      p.value += std::to_string(p.full_length);
      p.value += " 字符] ...";
      p.truncated = true;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string format_parameter_line(std::string_view name, const json::Value& schema,
                                  const std::vector<std::string>& required) {
  std::string type = "any";
  std::string description;
  if (schema.is_object()) {
    if (const auto t = schema.find("type"); t != schema.end() && t->is_string()) type = t->get<std::string>();
    if (const auto d = schema.find("description"); d != schema.end() && d->is_string()) {
      description = d->get<std::string>();
    }
  }
  std::string line = "  - ";
  line += name;
  line += ": ";
  line += type;
  for (const auto& r : required) {
    if (r == name) {
      line += " (必需)";
      break;
    }
  }
  if (!description.empty()) {
    line += " - ";
    line += description;
  }
  return line;
}

std::vector<ActionSummary> summarize_actions(const std::vector<ActionDefinition>& actions) {
  std::vector<ActionSummary> out;
  out.reserve(actions.size());
  for (const auto& a : actions) {
    ActionSummary s{a.name, a.description, {}};
    const json::Value* properties = nullptr;
    if (a.parameters.is_object()) {
      if (const auto p = a.parameters.find("properties"); p != a.parameters.end() && p->is_object() && !p->empty()) {
        properties = &*p;
      }
    }
    if (!properties) {
      s.parameters = "无参数";
    } else {
      std::vector<std::string> required;
      if (const auto r = a.parameters.find("required"); r != a.parameters.end() && r->is_array()) {
        for (const auto& name : *r) {
          if (name.is_string()) required.push_back(name.get<std::string>());
        }
      }
      for (auto it = properties->begin(); it != properties->end(); ++it) {
        if (it != properties->begin()) s.parameters += '\n';
        s.parameters += format_parameter_line(it.key(), it.value(), required);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string build_system_prompt(const std::vector<PreparedReadable>& readables,
                                const std::vector<ActionSummary>& actions, std::string_view response_language) {
  std::vector<std::string> sections;
  sections.emplace_back(kBasePrompt);
  sections.emplace_back(kSkillProtocol);
  if (!actions.empty()) {
    std::string s = "## 可用的 Actions\n\n";
    for (const auto& a : actions) {
      s += "### ";
      s += a.name;
      s += "\n";
      s += a.description;
      s += "\n\n**参数:**\n";
      s += a.parameters;
      s += "\n\n";
    }
    sections.push_back(std::move(s));
  }
  if (!readables.empty()) {
    std::string s = "## 当前上下文\n\n";
    for (const auto& r : readables) {
      s += "### ";
      s += r.name;
      s += " \n*";
      s += r.description;
      s += "*\n\n";
      if (r.truncated) {
        s += "⚠️ 内容已截断 (原始长度: ";
        s += std::to_string(r.full_length);
        s += " 字符)\n\n";
      }
      s += "```\n";
      s += r.value;
      s += "\n```\n\n";
    }
    sections.push_back(std::move(s));
  }
  if (const auto directive = language_directive(response_language); !directive.empty()) {
    sections.emplace_back(directive);
  }
  std::string prompt;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i) prompt += "\n\n";
    prompt += sections[i];
  }
  return prompt;
}

}  // namespace drovelith::copilot
