// The plug-in state of every installed engine, detected when the About page opens and again on
// request; only the newest detection of a visit is shown.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { PluginStatus, UEInstallation } from '../../../state/types';
import { checkPlugin, detectEngines } from '../api';

export interface EngineRow {
  installation: UEInstallation;
  status: PluginStatus;
}

// Every engine with its plug-in state; a failed check counts as not installed.
export async function detectPluginStatus(): Promise<EngineRow[]> {
  const installations = await detectEngines();
  if (installations.length === 0) return [];
  return Promise.all(
    installations.map(async (installation) => {
      try {
        return { installation, status: await checkPlugin(installation.path) };
      } catch {
        return { installation, status: { installed: false, version: null } };
      }
    }),
  );
}

export interface Detection {
  running: boolean;
  // At least one detection of this visit has finished.
  finished: boolean;
  failed: boolean;
  rows: EngineRow[];
}

export function usePluginDetection(): Detection & { detect(): void } {
  const [state, setState] = useState<Detection>({ running: false, finished: false, failed: false, rows: [] });
  const generation = useRef(0);
  const detect = useCallback(() => {
    const mine = ++generation.current;
    setState((s) => ({ ...s, running: true, failed: false, rows: [] }));
    detectPluginStatus()
      .then((rows) => mine === generation.current && setState({ running: false, finished: true, failed: false, rows }))
      .catch(() => mine === generation.current && setState({ running: false, finished: true, failed: true, rows: [] }));
  }, []);
  useEffect(() => {
    detect();
    return () => {
      generation.current++;
    };
  }, [detect]);
  return { ...state, detect };
}
