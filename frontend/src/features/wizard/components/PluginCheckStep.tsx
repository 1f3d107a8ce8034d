// The plug-in check: the installed 5.x engines and whether the plug-in is in each, checked all at
// once and shown together, with a way to the marketplace page.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { openUrl } from '../../../shell';
import type { PluginStatus, UEInstallation } from '../../../state/types';
import { checkPlugin, detectEngines } from '../../settings/api';

// The engine marketplace's search page for the plug-in.
export const MARKETPLACE_URL = 'https://www.fab.com';
export const MARKETPLACE_SEARCH_URL = `${MARKETPLACE_URL}/s?q=Drovelith`;

interface Row {
  installation: UEInstallation;
  pluginStatus: PluginStatus | null;
  loading: boolean;
}

function StatusIcon({ row }: { row: Row }) {
  if (row.loading) return <span className="h-4 w-4 animate-spin rounded-full border-2 border-line border-t-spinner-head" />;
  if (row.pluginStatus?.installed) return <span className="flex h-4 w-4 items-center justify-center rounded-full bg-ok-strong/20 text-[10px] text-ok">✓</span>;
  return <span className="flex h-4 w-4 items-center justify-center rounded-full bg-warn-strong/20 text-[10px] font-bold text-warn">!</span>;
}

export function PluginCheckStep() {
  const { t } = useTranslation('wizard');
  const [detecting, setDetecting] = useState(true);
  const [rows, setRows] = useState<Row[]>([]);
  const alive = useRef(true);

  const detect = useCallback(async () => {
    setDetecting(true);
    setRows([]);
    let found: UEInstallation[] = [];
    try {
      found = (await detectEngines()).filter((i) => i.version.startsWith('5.'));
    } catch {
      // Shown as no installation found.
    }
    if (!alive.current) return;
    setRows(found.map((installation) => ({ installation, pluginStatus: null, loading: true })));
    setDetecting(false);
    if (found.length === 0) return;
    const statuses = await Promise.all(
      found.map((i) => checkPlugin(i.path).catch((): PluginStatus => ({ installed: false, version: null }))),
    );
    if (!alive.current) return;
    setRows(found.map((installation, k) => ({ installation, pluginStatus: statuses[k], loading: false })));
  }, []);

  useEffect(() => {
    alive.current = true;
    void detect();
    return () => {
      alive.current = false;
    };
  }, [detect]);

  const openMarketplace = () => {
    openUrl(MARKETPLACE_SEARCH_URL).catch(() => {
      window.open(MARKETPLACE_SEARCH_URL, '_blank');
    });
  };

  return (
    <div className="flex flex-col gap-3" data-testid="plugin-check-step">
      {detecting ? (
        <p className="py-4 text-center text-sm text-fg-muted">{t('pluginCheck.detecting')}</p>
      ) : rows.length === 0 ? (
        <div className="py-4 text-center" data-testid="plugin-check-none">
          <p className="text-sm text-fg-soft">{t('pluginCheck.noUEFound')}</p>
          <p className="mt-1 text-xs text-fg-faint">{t('pluginCheck.noUEFoundHint')}</p>
        </div>
      ) : (
        <div className="divide-y divide-rule rounded-lg border border-line">
          {rows.map((row) => (
            <div key={row.installation.version} className="flex items-center gap-2 px-3 py-2" data-testid={`ue-version-${row.installation.version}`}>
              <StatusIcon row={row} />
              <span className="flex-1 text-sm text-fg-bright">Unreal Engine {row.installation.version}</span>
              <span data-testid={`plugin-status-${row.installation.version}`} className="text-xs">
                {row.loading ? (
                  <span className="text-fg-muted">{t('pluginCheck.detecting')}</span>
                ) : row.pluginStatus?.installed ? (
                  <span className="rounded-full bg-ok-strong/20 px-2 py-0.5 text-ok">{t('pluginCheck.installed')}</span>
                ) : (
                  <span className="rounded-full bg-warn-strong/20 px-2 py-0.5 text-warn">{t('pluginCheck.notInstalled')}</span>
                )}
              </span>
            </div>
          ))}
        </div>
      )}
      {!detecting && (
        <>
          <button
            type="button"
            data-testid="plugin-recheck-button"
            className="self-start rounded border border-control px-2 py-1 text-xs text-fg-muted hover:text-fg-hover-bright"
            onClick={() => void detect()}
          >
            {t('pluginCheck.recheck')}
          </button>
          <button type="button" data-testid="fab-install-button" className="w-full rounded-lg bg-primary py-2 text-sm text-fg-bright hover:bg-primary-bright" onClick={openMarketplace}>
            {t('pluginCheck.fabInstallButton')}
          </button>
        </>
      )}
    </div>
  );
}
