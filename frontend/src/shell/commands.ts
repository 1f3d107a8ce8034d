// Every command the pages invoke, with its arguments and its answer, so that a misspelt name or a
// wrong argument shape fails the type check instead of being refused by the host at run time.
// A command without arguments has `args: NoArgs` and may be invoked without them; `void` marks an
// answer the host sends as null and nobody reads.
import type { AppearanceSettings } from '../appearance/apply';
import type { AgentSettings, ChatMode, DockSide, DockState, EditorContext, KeyStatus, LLMModelConfig, LLMModelInput, UEConnectionInfo } from '../state/types';
import type { HotkeySettings, ModelValidation, PluginStatus, SystemFont, ToolAuditEntry, UEInstallation } from '../state/types';
import type { ConversationExport, ConversationHit, ConversationSummary, ExportFormat, OpenedConversation } from '../state/types';
import type { DockEdge, SnapResult } from '../state/ball';
import type { Channel } from './bridge';
import type { DialogKind, DownloadEvent, PhysicalPosition, UpdateInfo } from './shapes';
import type { McpActivity, McpStatus } from '../features/mcp/types';

export type NoArgs = Record<string, never>;

interface WindowArgs {
  label: string;
}

export interface AppCommands {
  // Application commands of the back end.
  get_analytics_enabled: { args: NoArgs; result: boolean };
  get_appearance_config: { args: NoArgs; result: AppearanceSettings };
  check_for_update: { args: NoArgs; result: UpdateInfo };
  download_and_install_update: { args: { onEvent: Channel<DownloadEvent> }; result: void };
  get_ue_connection_status: { args: NoArgs; result: UEConnectionInfo };
  get_ue_context: { args: NoArgs; result: EditorContext };
  get_llm_models: { args: NoArgs; result: LLMModelConfig[] };
  get_agent_settings: { args: NoArgs; result: AgentSettings };
  is_first_run: { args: NoArgs; result: boolean };
  complete_first_run: { args: NoArgs; result: void };
  hide_sidebar: { args: NoArgs; result: void };
  // Dock widths cross this boundary in physical pixels.
  toggle_dock: { args: { side: DockSide | null }; result: boolean };
  get_dock_state: { args: NoArgs; result: DockState };
  can_dock: { args: NoArgs; result: boolean };
  set_dock_side: { args: { side: DockSide }; result: void };
  begin_dock_resize: { args: NoArgs; result: void };
  update_dock_resize: { args: { width: number }; result: unknown };
  end_dock_resize: { args: NoArgs; result: void };
  set_always_on_top: { args: { onTop: boolean }; result: boolean };
  get_always_on_top: { args: NoArgs; result: boolean };
  // The floating ball's placement (physical pixels) and hiding.
  get_floatingball_position: { args: NoArgs; result: PhysicalPosition | null };
  get_saved_dock_edge: { args: NoArgs; result: DockEdge };
  snap_and_save_position: { args: { x: number; y: number; ballWidth: number; ballHeight: number }; result: SnapResult };
  expand_dock: { args: { edge: DockEdge }; result: void };
  retract_dock: { args: { edge: DockEdge }; result: void };
  show_sidebar: { args: NoArgs; result: void };
  get_hide_confirm_dismissed: { args: NoArgs; result: boolean };
  set_hide_confirm_dismissed: { args: { dismissed: boolean }; result: void };
  hide_floatingball: { args: NoArgs; result: void };

  // The settings pages: models, agent, hotkeys, appearance, engines and the factory reset.
  add_llm_model: { args: { model: LLMModelInput; apiKeyFrom?: string }; result: LLMModelConfig };
  update_llm_model: { args: { model: LLMModelInput }; result: LLMModelConfig };
  get_key_status: { args: NoArgs; result: KeyStatus };
  delete_llm_model: { args: { id: string }; result: boolean };
  validate_llm_model: { args: { id: string }; result: ModelValidation };
  // The models a local model server offers (an empty base address: the server's usual one).
  list_local_models: { args: { provider: string; baseUrl: string | null }; result: string[] };
  set_default_llm_model: { args: { id: string }; result: boolean };
  update_agent_settings: { args: { settings: AgentSettings }; result: unknown };
  set_chat_mode: { args: { mode: ChatMode }; result: AgentSettings };
  revoke_tool_rule: { args: { toolName: string }; result: AgentSettings };
  get_tool_audit: { args: NoArgs; result: ToolAuditEntry[] };
  get_mcp_server_status: { args: NoArgs; result: McpStatus };
  set_mcp_server: { args: { enabled: boolean; port: number }; result: McpStatus };
  regenerate_mcp_token: { args: NoArgs; result: McpStatus };
  get_mcp_activity: { args: NoArgs; result: McpActivity[] };
  get_hotkey_config: { args: NoArgs; result: HotkeySettings };
  update_hotkey_config: { args: { config: HotkeySettings }; result: unknown };
  reset_hotkey_config: { args: NoArgs; result: HotkeySettings };
  update_appearance_config: { args: { config: AppearanceSettings }; result: unknown };
  get_system_fonts: { args: NoArgs; result: SystemFont[] };
  set_analytics_enabled: { args: { enabled: boolean }; result: void };
  reset_first_run: { args: NoArgs; result: void };
  reset_floatingball_store: { args: NoArgs; result: void };
  detect_ue_installations: { args: NoArgs; result: UEInstallation[] };
  check_plugin_installed: { args: { uePath: string }; result: PluginStatus };
  // Null until the copilot service has bound its port.
  get_copilot_server_port: { args: NoArgs; result: number | null };

  // The conversation history: newest activity first, paged; full-text search; a conversation in
  // the chat kit's form (null when it is gone); rename; delete; export into the download folder.
  list_conversations: { args: { offset?: number; limit?: number }; result: { items: ConversationSummary[]; hasMore: boolean } };
  search_conversations: { args: { query: string; limit?: number }; result: ConversationHit[] };
  open_conversation: { args: { id: string }; result: OpenedConversation | null };
  rename_conversation: { args: { id: string; title: string }; result: boolean };
  delete_conversation: { args: { id: string }; result: boolean };
  export_conversation: { args: { id: string; format: ExportFormat }; result: ConversationExport };

  // The shell's own facilities.
  'plugin:event|listen': { args: { event: string }; result: void };
  'plugin:event|unlisten': { args: { event: string }; result: void };
  'plugin:event|emit': { args: { event: string; payload: unknown }; result: void };
  'plugin:window|outer_position': { args: WindowArgs; result: PhysicalPosition };
  'plugin:window|start_dragging': { args: WindowArgs; result: void };
  'plugin:window|show': { args: WindowArgs; result: void };
  'plugin:window|set_focus': { args: WindowArgs; result: void };
  'plugin:dialog|confirm': {
    args: {
      message: string;
      title: string | null;
      kind: DialogKind;
      okLabel: string | null;
      cancelLabel: string | null;
    };
    result: boolean;
  };
  'plugin:opener|open_url': { args: { url: string }; result: void };
  'plugin:process|exit': { args: { code: number }; result: void };
  'plugin:process|restart': { args: NoArgs; result: void };
  'plugin:app|version': { args: NoArgs; result: string };
  'plugin:store|get': { args: { path: string; key: string }; result: unknown };
  'plugin:store|set': { args: { path: string; key: string; value: unknown }; result: void };
  'plugin:store|save': { args: { path: string }; result: void };
}

export type CommandName = keyof AppCommands;
export type CommandArgs<K extends CommandName> = AppCommands[K]['args'];
export type CommandResult<K extends CommandName> = AppCommands[K]['result'];

// The arguments may be left out only when the command takes none.
export type InvokeArgs<K extends CommandName> = NoArgs extends CommandArgs<K>
  ? [args?: CommandArgs<K>]
  : [args: CommandArgs<K>];
