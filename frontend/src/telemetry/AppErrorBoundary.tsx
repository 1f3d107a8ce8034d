// The error boundary around a page root: a render error is reported through the page's client
// (as handled, with the component stack) and the fallback, in the interface language, replaces
// everything inside.
import type { ReactElement, ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { ErrorBoundary } from '@sentry/react';

export function AppErrorFallback() {
  const { t } = useTranslation();
  return (
    <div className="flex items-center justify-center p-4 text-danger-strong" data-testid="app-error-fallback">
      <p>{t('common:somethingWentWrong')}</p>
    </div>
  );
}

export function AppErrorBoundary({ children, fallback }: { children: ReactNode; fallback?: ReactElement }) {
  return <ErrorBoundary fallback={fallback ?? <AppErrorFallback />}>{children}</ErrorBoundary>;
}
