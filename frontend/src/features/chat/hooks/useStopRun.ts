import { useCallback } from 'react';
import { useAppStore } from '../../../state/appStore';
import { cancelActiveRun } from '../service/agent';

// The stop of the running answer: refused (with `onBlocked`) while an editor tool is executing,
// else a cancel request (`onCancel` first); the run goes on until the service ends its stream
// after the cancel.
export function useStopRun(port: number | null, onBlocked: () => void, onCancel: () => void): () => void {
  return useCallback(() => {
    if (useAppStore.getState().toolExecuting) {
      onBlocked();
      console.log('[SafeCopilotChat] Stop blocked: tool is executing, showing toast');
      return;
    }
    if (port === null) return;
    onCancel();
    void cancelActiveRun(port).then((done) => {
      console.log('[SafeCopilotChat] Backend cancel result:', done ? 'success' : 'no active stream');
      console.log('[SafeCopilotChat] Stop generation: SSE cancel requested');
    });
  }, [port, onBlocked, onCancel]);
}
