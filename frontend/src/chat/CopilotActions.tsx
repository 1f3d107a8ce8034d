// The chat runtime's invisible part: the one context entry describing the editor, the seven tool
// registrations, the tool-execution tracker and the quick-menu listeners.
import { useEffect, useRef } from 'react';
import { invoke, listen } from '../shell';
import { trackAction } from '../telemetry/telemetry';
import { useAppStore, type AppState } from '../state/appStore';
import { useChatKit, type ChatTool } from './kit/ChatKit';
import { TOOL_DEFINITIONS, type ToolDefinition } from './tools/definitions';
import { rendererFor } from './tools/renderers';

export const CONTEXT_DESCRIPTION =
  '当前 UE 编辑器完整状态，包含编辑模式、活动窗口、选中的 Actor/资产、蓝图路径、选中节点等信息。完整蓝图内容可通过 get_blueprint_json Action 按需获取。';

type ContextSource = Pick<AppState, 'ueConnected' | 'ueVersion' | 'projectName' | 'ueContext'>;

// The editor's state as the agent reads it, keys in this order.
export function agentContextValue(s: ContextSource): Record<string, unknown> {
  const c = s.ueContext ?? {};
  const text = (v: unknown, fallback: unknown) => (v === undefined || v === null || v === '' ? fallback : v);
  const count = (v: unknown) => (v === undefined || v === null ? 0 : v);
  const orNull = (v: unknown) => (v === undefined ? null : v);
  return {
    connected: s.ueConnected,
    ueVersion: s.ueVersion,
    projectName: s.projectName,
    editorMode: text(c.editorMode, 'unknown'),
    activeWindow: text(c.activeWindow, 'unknown'),
    selectedActorCount: count(c.selectedActorCount),
    primaryActor: orNull(c.primaryActor),
    selectedAssetCount: count(c.selectedAssetCount),
    primaryAsset: orNull(c.primaryAsset),
    activeBlueprintPath: text(c.activeBlueprintPath, null),
    activeBlueprintName: text(c.activeBlueprintName, null),
    activeGraphName: text(c.activeGraphName, 'EventGraph'),
    selectedNodeCount: count(c.selectedNodeCount),
    primaryNode: orNull(c.primaryNode),
  };
}

function useAgentContextEntry(): void {
  const kit = useChatKit();
  const ueConnected = useAppStore((s) => s.ueConnected);
  const ueVersion = useAppStore((s) => s.ueVersion);
  const projectName = useAppStore((s) => s.projectName);
  const ueContext = useAppStore((s) => s.ueContext);
  const value = agentContextValue({ ueConnected, ueVersion, projectName, ueContext });
  const text = JSON.stringify(value);
  window.__COPILOT_READABLE_VALUE__ = value;
  // Replaced only when the text changes, not on every store update.
  useEffect(() => {
    const id = kit.addContext({ description: CONTEXT_DESCRIPTION, value: text });
    return () => kit.removeContext(id);
  }, [text, kit.addContext, kit.removeContext]);
}

function registerChatTool(register: (t: ChatTool) => void, def: ToolDefinition): void {
  register({ name: def.name, description: def.description, parameters: def.parameters, render: rendererFor(def.name) });
}

function useChatTools(): void {
  const { registerTool, removeTool } = useChatKit();
  useEffect(() => {
    for (const def of TOOL_DEFINITIONS) registerChatTool(registerTool, def);
    return () => TOOL_DEFINITIONS.forEach((d) => removeTool(d.name));
  }, [registerTool, removeTool]);
}

// Mirrors the kit's page-side tool executions into the store; the tools run in the back end, so
// the set stays empty and the flag false.
function useToolExecutionTracker(): void {
  const { executingToolCalls } = useChatKit();
  const size = executingToolCalls.size;
  const setToolExecuting = useAppStore((s) => s.setToolExecuting);
  const was = useRef(0);
  useEffect(() => {
    if (was.current === 0 && size > 0) {
      setToolExecuting(true);
      console.log(`[ToolExecutionTracker] Tools started, count: ${size}`);
    } else if (was.current > 0 && size === 0) {
      setToolExecuting(false);
      console.log('[ToolExecutionTracker] All tools completed');
    }
    was.current = size;
  }, [size, setToolExecuting]);
  useEffect(() => () => setToolExecuting(false), [setToolExecuting]);
}

export const CHAT_INPUT_SELECTOR = '[data-testid="chat-input"]';

function focusChatInput(attempt: number): ReturnType<typeof setTimeout> {
  return setTimeout(() => {
    const input = document.querySelector<HTMLTextAreaElement>(CHAT_INPUT_SELECTOR);
    if (input) input.focus();
    else if (attempt < 3) timers.push(focusChatInput(attempt + 1));
  }, attempt === 1 ? 300 : 200);
}
const timers: ReturnType<typeof setTimeout>[] = [];

export function useQuickMenuEvents(): void {
  useEffect(() => {
    let running = true;
    const offs: Array<() => void> = [];
    const keep = (off: () => void) => (running ? offs.push(off) : off());
    listen('show-sidebar', () => {
      if (!running) return;
      invoke('show_sidebar').then(
        () => running && timers.push(focusChatInput(1)),
        (e) => console.error('[useQuickMenuEvents] Failed to show sidebar:', e),
      );
    }).then(keep, (e) => console.error('[useQuickMenuEvents] Failed to listen show-sidebar:', e));
    listen<string>('quick-menu-prompt', (payload) => {
      if (!running) return;
      try {
        const parsed = JSON.parse(payload) as { prompt?: unknown; category?: unknown };
        const prompt = typeof parsed.prompt === 'string' ? parsed.prompt : '';
        if (prompt.trim() === '') {
          console.warn('[useQuickMenuEvents] Empty prompt, ignoring');
          return;
        }
        trackAction('quick_menu', 'use', typeof parsed.category === 'string' ? parsed.category : undefined);
        useAppStore.getState().setQuickMenuPrompt(prompt);
      } catch (e) {
        console.error('[useQuickMenuEvents] Failed to process prompt:', e);
      }
    }).then(keep, (e) => console.error('[useQuickMenuEvents] Failed to listen quick-menu-prompt:', e));
    return () => {
      running = false;
      offs.forEach((off) => off());
      timers.splice(0).forEach(clearTimeout);
    };
  }, []);
}

export function CopilotActions() {
  const kit = useChatKit();
  useAgentContextEntry();
  useToolExecutionTracker();
  useChatTools();
  useQuickMenuEvents();
  window.__COPILOT_ACTIONS_STATE__ = { rendered: true, timestamp: Date.now(), toolsCount: kit.toolNames.length, toolNames: kit.toolNames };
  useEffect(() => console.log('[CopilotActions] Registered the chat actions and the quick-menu events'), []);
  return null;
}
