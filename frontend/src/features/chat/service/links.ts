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

// Opens an answer's link in the user's browser; resolves null once done, else why it could not.
// Without the shell's opener (the pages served to a plain browser) the browser opens it itself,
// which the click that asked for it allows.
export async function openLink(href: string): Promise<string | null> {
  try {
    await openUrl(href);
    return null;
  } catch (e) {
    const reason = e instanceof Error ? e.message : String(e);
    const tab = window.open(href, '_blank');
    if (tab) {
      tab.opener = null;
      return null;
    }
    console.error('[chat] Failed to open link:', reason);
    return reason;
  }
}
