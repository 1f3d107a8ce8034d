// The chat chunk, loaded once the copilot service's port is known: the chat runtime with its
// invisible actions, and the chat itself.
// First: the schema library must be configured before the event schemas are built.
import './service/jitless';
import { CopilotActions } from './components/CopilotActions';
import { ChatKitBridge, ChatKitProvider, type ChatKitValue } from './state/ChatKit';

export { SafeCopilotChat } from './components/SafeCopilotChat';
export { ChatKitBridge };

// Drawn beside the page rather than around it, so that loading the chunk does not remount the
// frame: the kit's value reaches the chat view through `ChatKitBridge`.
export function ChatRuntime({ port, onValue }: { port: number; onValue(kit: ChatKitValue): void }) {
  return (
    <ChatKitProvider url={`http://127.0.0.1:${port}/copilot`} onValue={onValue}>
      <CopilotActions />
    </ChatKitProvider>
  );
}
