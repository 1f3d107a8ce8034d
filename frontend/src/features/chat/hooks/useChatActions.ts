// What the chat runtime registers: the one context entry describing the editor, the seven tool
// registrations and the tool-execution tracker.
import { useEffect, useRef } from 'react';
import { useAppStore, type AppState } from '../../../state/appStore';
import { rendererFor } from '../components/ToolPanels';
import { useChatKit, type ChatTool } from '../state/ChatKit';
import { TOOL_DEFINITIONS, type ToolDefinition } from '../tools/definitions';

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

export function useAgentContextEntry(): void {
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

export function useChatTools(): void {
  const { registerTool, removeTool } = useChatKit();
  useEffect(() => {
    for (const def of TOOL_DEFINITIONS) registerChatTool(registerTool, def);
    return () => TOOL_DEFINITIONS.forEach((d) => removeTool(d.name));
  }, [registerTool, removeTool]);
}

// Mirrors the kit's page-side tool executions into the store; the tools run in the back end, so
// the set stays empty and the flag false.
export function useToolExecutionTracker(): void {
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

