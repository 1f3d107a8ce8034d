// The footer's editor state: a dot and the project with its engine version, or "not connected".
import { useTranslation } from 'react-i18next';
import { useAppStore } from '../../../state/appStore';

export function connectionText(
  state: { ueConnected: boolean; projectName: string | null; ueVersion: string | null },
  notConnected: string,
): string {
  if (!state.ueConnected) return notConnected;
  const name = state.projectName || 'UE Project';
  return state.ueVersion ? `${name} (UE ${state.ueVersion})` : name;
}

export function ConnectionIndicator() {
  const { t } = useTranslation();
  const ueConnected = useAppStore((s) => s.ueConnected);
  const projectName = useAppStore((s) => s.projectName);
  const ueVersion = useAppStore((s) => s.ueVersion);
  return (
    <div data-testid="connection-indicator" className="flex min-w-0 items-center gap-2">
      <span
        data-testid="connection-status-dot"
        aria-label={t(ueConnected ? 'ue:ueConnected' : 'ue:ueNotConnected')}
        className={`h-2 w-2 shrink-0 rounded-full ${ueConnected ? 'bg-ok-strong' : 'bg-danger-strong'}`}
      />
      <span data-testid="connection-status-text" className="truncate text-frame-muted">
        {connectionText({ ueConnected, projectName, ueVersion }, t('ue:ueNotConnected'))}
      </span>
    </div>
  );
}
