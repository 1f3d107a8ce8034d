// The error boundary around a page root: a render error is reported through the page's client
// (as handled, with the component stack) and the fallback replaces everything inside.
import type { ReactElement, ReactNode } from 'react';
import { ErrorBoundary } from '@sentry/react';

export function AppErrorFallback() {
  return (
    <div className="flex items-center justify-center p-4 text-danger-strong" data-testid="app-error-fallback">
      <p>Something went wrong. Please try again.</p>
    </div>
  );
}

export function AppErrorBoundary({ children, fallback }: { children: ReactNode; fallback?: ReactElement }) {
  return <ErrorBoundary fallback={fallback ?? <AppErrorFallback />}>{children}</ErrorBoundary>;
}
