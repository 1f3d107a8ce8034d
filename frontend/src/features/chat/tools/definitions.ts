// The seven editor tools the chat offers the agent, in the order every run input lists them. The
// service hands them to the model as its tools; the page only draws their calls.

export interface ToolParameter {
  type: 'string' | 'number';
  description: string;
}

export interface ToolDefinition {
  name: ToolName;
  description: string;
  parameters: {
    type: 'object';
    properties: Record<string, ToolParameter>;
    required: string[];
  };
}

export type ToolName =
  | 'execute_python'
  | 'search_ue_skills'
  | 'load_skill_rules'
  | 'execute_ue_skill'
  | 'execute_cmd'
  | 'search_node_templates'
  | 'search_blueprint_nodes';

// name, type, required, description
type Param = [string, ToolParameter['type'], boolean, string];

function tool(name: ToolName, lines: string[], params: Param[]): ToolDefinition {
  return {
    name,
    description: lines.join('\n'),
    parameters: {
      type: 'object',
      properties: Object.fromEntries(params.map(([n, type, , description]) => [n, { type, description }])),
      required: params.filter((p) => p[2]).map((p) => p[0]),
    },
  };
}

const QUERY = '搜索查询字符串，用于匹配节点功能描述';
const NODE_LIMIT = '返回结果数量限制，默认 10，最大 50';

export const TOOL_DEFINITIONS: readonly ToolDefinition[] = [
  tool(
    'execute_python',
    [
      '在 UE 编辑器中执行 Python 代码。需要 UE 编辑器已连接且 Python 插件已启用。',
      '',
      '直接执行 Python 代码字符串，适用于临时脚本、调试和一次性操作。',
      '',
      '示例 - 删除名为 Cube 的 Actor:',
      '{',
      String.raw`  "code": "import unreal\neditor = unreal.get_editor_subsystem(unreal.EditorActorSubsystem)\nfor actor in editor.get_all_level_actors():\n    if actor.get_name() == 'Cube':\n        editor.destroy_actor(actor)\n        print('Deleted Cube')",`,
      '  "timeout": 30',
      '}',
    ],
    [
      ['code', 'string', true, '要执行的 Python 代码字符串'],
      ['timeout', 'number', false, '执行超时时间（秒），默认 30，最大 300'],
      ['log_level', 'string', false, '日志捕获级别：error（默认，仅错误）、warn（警告+错误）、info（全部）'],
    ],
  ),
  tool(
    'search_ue_skills',
    [
      '搜索可用的 UE Skills。返回匹配的 Skill 模块列表，包含模块名、描述和可用函数。',
      '',
      '在执行 UE 操作前，先使用此 Action 搜索相关的 Skill 模块。',
      '',
      '示例 - 搜索灯光相关 Skills:',
      '{',
      '  "query": "lighting",',
      '  "limit": 5',
      '}',
    ],
    [
      ['query', 'string', true, '搜索关键词，用于匹配 Skill 模块名或描述'],
      ['limit', 'number', false, '返回结果数量限制，默认 5，最大 20'],
    ],
  ),
  tool(
    'load_skill_rules',
    [
      '加载指定 Skill 模块的规则和函数签名。',
      '',
      '在执行 execute_ue_skill 前，必须先加载对应模块的规则，了解可用函数和参数格式。',
      '',
      '示例 - 加载灯光和相机 Skill 规则:',
      '{',
      String.raw`  "modules": "[\"lighting_skill\", \"camera_skill\"]"`,
      '}',
    ],
    [['modules', 'string', true, '要加载规则的模块名称列表 (JSON 数组字符串)']],
  ),
  tool(
    'execute_ue_skill',
    [
      '执行 UE Skill 函数。需要先通过 load_skill_rules 加载模块规则。',
      '',
      '使用 kwargs 格式传递参数，仅限于 Skills 目录下的模块。',
      '',
      '示例 - 设置太阳角度:',
      '{',
      '  "module": "lighting_skill",',
      '  "function": "set_sun_angle",',
      String.raw`  "args": "{\"angle\": 45, \"intensity\": 1.5}"`,
      '}',
    ],
    [
      ['module', 'string', true, 'Skill 模块名称，如 lighting_skill'],
      ['function', 'string', true, '要执行的函数名称，如 set_sun_angle'],
      ['args', 'string', false, '函数参数 (JSON 对象字符串，kwargs 格式)'],
      ['timeout', 'number', false, '执行超时时间（秒），默认 60，最大 300'],
    ],
  ),
  tool(
    'execute_cmd',
    [
      '在 UE 编辑器中执行控制台命令或 Drovelith 快捷指令。',
      '',
      '支持的命令类型:',
      '- UE 控制台命令: stat fps, show collision, r.SetRes 1920x1080',
      '- Drovelith 快捷指令: Drovelith.Status, Drovelith.Connect',
      '',
      '示例 - 显示 FPS 统计:',
      '{',
      '  "cmd": "stat fps"',
      '}',
      '',
      '示例 - 设置分辨率:',
      '{',
      '  "cmd": "r.SetRes",',
      String.raw`  "args": "{\"resolution\": \"1920x1080\"}"`,
      '}',
    ],
    [
      ['cmd', 'string', true, '要执行的命令字符串'],
      ['args', 'string', false, '命令参数 (JSON 对象字符串，可选)'],
      ['timeout', 'number', false, '执行超时时间（秒），默认 60，最大 300'],
    ],
  ),
  tool(
    'search_node_templates',
    [
      '搜索 UE 节点模板。通过语义搜索在 UE 节点库中查找匹配的蓝图节点模板。',
      '',
      '返回匹配的节点模板列表，包含类名、显示名称、分类和相似度分数。',
      '',
      '示例 - 搜索打印相关节点:',
      '{',
      '  "query": "print string",',
      '  "limit": 5',
      '}',
    ],
    [
      ['query', 'string', true, QUERY],
      ['limit', 'number', false, NODE_LIMIT],
    ],
  ),
  tool(
    'search_blueprint_nodes',
    [
      '搜索蓝图节点。通过语义搜索在当前蓝图中查找匹配的节点。',
      '',
      '返回匹配的蓝图节点列表，包含类名、显示名称、分类和相似度分数。',
      '',
      '示例 - 搜索加法相关节点:',
      '{',
      '  "query": "add",',
      '  "limit": 5',
      '}',
    ],
    [
      ['query', 'string', true, QUERY],
      ['limit', 'number', false, NODE_LIMIT],
    ],
  ),
];
