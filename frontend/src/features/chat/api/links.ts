import { openUrl } from '../../../shell';

// The addresses an answer's link may open: http and https only.
export function safeLink(url: string): string | null {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
  } catch {
    return null;
  }
}

export function openLink(href: string): void {
  openUrl(href).catch((e) => console.error('[chat] Failed to open link:', e));
}
