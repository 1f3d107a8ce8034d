// Hiding the ball behind one or two native confirmations: whether to hide, then whether to ask
// again next time. Once the user said never, later hides skip both.
import type { TFunction } from 'i18next';
import { confirm } from '../../shell';
import { getHideConfirmDismissed, hideFloatingBall, setHideConfirmDismissed } from './api';

// The native confirmation; true when the user chose OK.
export function askNativeConfirm(
  message: string,
  options: { title: string; kind: 'info' | 'warning' | 'error'; okButtonLabel: string; cancelButtonLabel: string } | string,
): Promise<boolean> {
  if (typeof options === 'string') return confirm(message, options);
  return confirm(message, { title: options.title, kind: options.kind, okLabel: options.okButtonLabel, cancelLabel: options.cancelButtonLabel });
}

export async function hideBall(t: TFunction): Promise<void> {
  try {
    if ((await getHideConfirmDismissed()) === true) {
      await hideFloatingBall();
      return;
    }
    const ok = await askNativeConfirm(t('hideContent'), {
      title: t('hideTitle'),
      kind: 'info',
      okButtonLabel: t('hideConfirm'),
      cancelButtonLabel: t('common:cancel'),
    });
    if (!ok) return;
    await hideFloatingBall();
    const never = await askNativeConfirm(t('dontShowAgainContent'), {
      title: t('dontShowAgainTitle'),
      kind: 'info',
      okButtonLabel: t('dontShowAgainYes'),
      cancelButtonLabel: t('dontShowAgainNo'),
    });
    if (never) await setHideConfirmDismissed();
  } catch (e) {
    console.error('Failed to hide floatingball:', e);
  }
}
