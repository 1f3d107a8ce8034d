// Keeps a failing chat from taking the sidebar down: the fallback is shown and the chat retried.
import { Component, type ReactNode } from 'react';

export const MAX_RETRIES = 3;

interface BoundaryState {
  hasError: boolean;
  error: unknown;
  retryCount: number;
}

// Retries the chat after 1, 2 and 3 s; after the third the fallback stays for the page's life.
export class ChatErrorBoundary extends Component<{ fallback: ReactNode; children: ReactNode }, BoundaryState> {
  state: BoundaryState = { hasError: false, error: null, retryCount: 0 };
  private timer: ReturnType<typeof setTimeout> | null = null;

  static getDerivedStateFromError(error: unknown): Partial<BoundaryState> {
    return { hasError: true, error };
  }

  componentDidCatch(error: unknown): void {
    const message = error instanceof Error ? error.message : String(error);
    if (/chat kit|agents/i.test(message)) console.debug('[SafeCopilotChat] Chat runtime not ready yet:', message);
    else console.error('[SafeCopilotChat] Unexpected error:', error);
    const { retryCount } = this.state;
    if (retryCount >= MAX_RETRIES) return;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.setState((s) => ({ hasError: false, error: null, retryCount: s.retryCount + 1 }));
    }, 1000 * (retryCount + 1));
  }

  componentWillUnmount(): void {
    if (this.timer) clearTimeout(this.timer);
  }

  render(): ReactNode {
    return this.state.hasError ? this.props.fallback : this.props.children;
  }
}

