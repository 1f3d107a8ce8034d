// The shapes the sidebar exchanges with the back end's editor, settings and dock commands.

// The editor connection as the session stores it.
export interface UEConnectionInfo {
  connected: boolean;
  version: string | null;
  projectName: string | null;
}

// The editor's state (mode, window, selection, open Blueprint); kept as received.
export type EditorContext = Record<string, unknown>;

// What the page keeps when the first context read fails: "unknown", never null, so the chat
// still has a context to show.
export const FALLBACK_EDITOR_CONTEXT: EditorContext = {
  editorMode: 'unknown',
  activeWindow: 'unknown',
  selectedActorCount: 0,
  primaryActor: null,
  selectedAssetCount: 0,
  primaryAsset: null,
  selectedNodeCount: 0,
  primaryNode: null,
};

export type DockSide = 'left' | 'right';

// `get_dock_state`'s answer; `width` in physical pixels.
export interface DockState {
  enabled: boolean;
  width: number;
  side: DockSide;
}

// A model as the back end lists it: never its key, only whether it has one and the key's last
// four characters (empty for a short key or one this run cannot read).
export interface LLMModelConfig {
  id: string;
  name: string;
  provider: string;
  model: string;
  hasApiKey: boolean;
  apiKeyLastFour: string;
  baseUrl: string | null;
  apiProtocol: string | null;
  temperature: number | null;
  maxTokens: number | null;
  validated: boolean;
  lastValidated: string | null;
  isDefault: boolean;
  reasoningEffort: string | null;
  // Whether the model's check saw it call a tool; absent until a check has told.
  toolCalls?: boolean;
}

// A model as the pages send it: `apiKey` only when the user typed a new key (without it the model
// keeps its key).
export type LLMModelInput = Omit<LLMModelConfig, 'hasApiKey' | 'apiKeyLastFour'> & { apiKey?: string };

// Whether the stored keys can be read in this run.
export interface KeyStatus {
  state: 'ok' | 'wrongKey' | 'keyUnusable';
  detail: string;
}

export interface AgentSettings {
  maxAgenticIterations: number;
  responseLanguage: string;
  providerSilenceTimeoutSecs?: number;
  // Changed only through set_chat_mode and the approvals (features/approvals).
  chatMode?: ChatMode;
  alwaysAllowTools?: string[];
}

export type ChatMode = 'askBeforeEdit' | 'autoEdit' | 'plan' | 'justChat';

// One line of the tool audit log, newest first from get_tool_audit.
export interface ToolAuditEntry {
  time: string;
  source: string;
  client?: string;
  threadId: string;
  runId: string;
  toolCallId: string;
  tool: string;
  args: unknown;
  decision: string;
  decidedBy: string;
  reason?: string;
  outcome: string;
  waitedMs: number;
  durationMs: number;
}

// `validate_llm_model`'s answer; `error` is null when the check passed.
export interface ModelValidation {
  valid: boolean;
  error: string | null;
  toolCalls?: boolean;
}

export interface HotkeySettings {
  global: { toggleSidebar: string };
  local: { sendMessage: string };
}

export interface SystemFont {
  name: string;
  displayName: string;
}

export interface UEInstallation {
  version: string;
  path: string;
}

export interface PluginStatus {
  installed: boolean;
  version: string | null;
}

// ---- the conversation history

export interface ConversationSummary {
  id: string;
  title: string;
  model: string;
  // Wall-clock milliseconds.
  createdAt: number;
  updatedAt: number;
  messageCount: number;
  usage?: { inputTokens: number; outputTokens: number };
}

export interface ConversationHit extends ConversationSummary {
  // A piece of the matching text, "…" where it was cut.
  snippet: string;
}

// A stored message in the chat kit's (AG-UI) form.
export type StoredChatMessage =
  | { id: string; role: 'user' | 'reasoning'; content: string }
  | {
      id: string;
      role: 'assistant';
      content: string;
      toolCalls?: Array<{ id: string; type: 'function'; function: { name: string; arguments: string } }>;
    }
  | { id: string; role: 'tool'; content: string; toolCallId: string };

export interface OpenedConversation {
  conversation: ConversationSummary;
  messages: StoredChatMessage[];
}

export type ExportFormat = 'markdown' | 'json';

export interface ConversationExport {
  // Where the file was written.
  path: string;
  content: string;
}
