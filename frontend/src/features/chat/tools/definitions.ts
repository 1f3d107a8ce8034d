// The seven editor tools the chat offers the agent, in the order every run input lists them. The
// service hands them to the model as its tools; the page only draws their calls.

import editorTools from '../../../../../app/copilot/editor_tools.json';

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

// The definitions are data shared with the back end, which offers the same tools to other
// clients of the editor: one source for the names, descriptions and schemas (the chat-tools suite
// checks the shape).
export const TOOL_DEFINITIONS: readonly ToolDefinition[] = editorTools as unknown as ToolDefinition[];
