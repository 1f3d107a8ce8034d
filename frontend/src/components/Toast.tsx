// One short message at a time near the top of the window, under the header: at the bottom it
// covered the pages' bottom buttons (Add Model, Save); clicks pass through it to what it covers.
// A new toast replaces the shown text at once; its closing timer restarts only when its duration
// differs from the shown one's, so a second toast of the same length closes when the first one
// would have.
import { createContext, useCallback, useContext, useEffect, useState, type ReactNode } from 'react';

export type ShowToast = (message: string, duration?: number) => void;

const ToastContext = createContext<ShowToast | null>(null);

export const DEFAULT_TOAST_MS = 3000;

interface ToastState {
  message: string;
  duration: number;
}

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toast, setToast] = useState<ToastState | null>(null);
  const showToast = useCallback<ShowToast>((message, duration = DEFAULT_TOAST_MS) => setToast({ message, duration }), []);
  const open = toast !== null;
  const duration = toast?.duration;
  useEffect(() => {
    // Duration 0 stays until the next toast replaces it.
    if (!open || !duration) return;
    const timer = setTimeout(() => setToast(null), duration);
    return () => clearTimeout(timer);
  }, [open, duration]);
  return (
    <ToastContext.Provider value={showToast}>
      {children}
      {toast && <Toast message={toast.message} />}
    </ToastContext.Provider>
  );
}

export function Toast({ message }: { message: string }) {
  return (
    <div
      role="alert"
      data-testid="toast"
      className="on-accent pointer-events-none fixed top-14 left-1/2 z-50 w-max max-w-[90vw] -translate-x-1/2 rounded-lg border border-dialog-edge bg-dialog/95 px-4 py-3 text-sm text-fg-bright shadow-lg backdrop-blur-sm"
    >
      {message}
    </div>
  );
}

export function useToast(): { showToast: ShowToast } {
  const showToast = useContext(ToastContext);
  if (!showToast) throw new Error('useToast must be used within a ToastProvider');
  return { showToast };
}
