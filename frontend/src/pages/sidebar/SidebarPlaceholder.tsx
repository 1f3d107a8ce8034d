// Stand-in for the sidebar frame until the real views arrive: it applies the appearance settings
// and shows the palette, the texts and the font variables that the real frame will use.
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { invoke } from '../../shell';
import { applyAppearance, applyFontFamily, applyFontSize, applyTheme } from '../../appearance/apply';

function useAppearanceOnce(): void {
  useEffect(() => {
    let running = true;
    invoke('get_appearance_config')
      .then((value) => {
        if (running) void applyAppearance(value);
      })
      .catch((e) => {
        console.warn('[useAppearance] Failed to load config:', e);
        if (!running) return;
        applyTheme('dark');
        applyFontSize(14);
        applyFontFamily('system');
      });
    return () => {
      running = false;
    };
  }, []);
}

export function SidebarPlaceholder() {
  const { t } = useTranslation();
  useAppearanceOnce();
  return (
    <div className="flex h-screen flex-col bg-[#1e1e1e] text-white" data-testid="sidebar-placeholder">
      <header className="flex items-center justify-between border-b border-[#333333] bg-[#252526] px-3 py-2">
        <span className="text-sm font-semibold" data-testid="sidebar-title">
          {t('common:aiAssistantTitle')}
        </span>
        <span className="flex items-center gap-1.5 rounded bg-[#333333] px-2 py-0.5 text-xs text-[#cccccc]">
          <span className="h-2 w-2 rounded-full bg-red-500" />
          {t('ue:ueNotConnected')}
        </span>
      </header>
      <main className="flex flex-1 flex-col gap-3 overflow-hidden p-3" data-navigation-stack="">
        <div className="rounded-lg border border-[#334155] bg-[#1E293B] p-3 text-sm leading-relaxed text-[#F8FAFC]">
          {t('common:aiAssistantInitialMessage')}
        </div>
        <div className="flex items-center gap-2 text-xs text-[#94A3B8]">
          <span className="h-3 w-3 animate-spin rounded-full border-2 border-[#334155] border-t-[#4fc3f7]" />
          {t('common:copilotInitializing')}
        </div>
        <pre className="rounded-md bg-[#181825] p-2 font-mono text-xs text-[#cdd6f4]" data-testid="mono-sample">
          {t('toolRender:pythonStarted', { id: 'a1b2c3' })}
        </pre>
      </main>
      <footer className="border-t border-[#333333] bg-[#252526] p-3">
        <div className="rounded-md border border-[#475569] bg-[#0F172A] px-3 py-2 text-sm text-[#64748B]">
          {t('common:chatInputPlaceholder')}
        </div>
        <p className="mt-2 text-center text-xs text-[#888888]" data-testid="disclaimer">
          {t('common:chatDisclaimerText')}
        </p>
      </footer>
    </div>
  );
}
