// Whether a model is configured, for the chat area's choice between the chat and the screen
// asking for one.
import { useEffect, useState } from 'react';
import { useNavigationStore } from '../../../state/navigationStore';
import { LLM_MODELS_CHANGED } from '../../settings/events';
import { readModelCount } from './api';


// Whether a model is configured; re-asked whenever the sidebar's page changes or the model list
// may have changed (the wizard adds models over the chat page without leaving it).
export function useModelCheck(): { hasModels: boolean; isChecking: boolean } {
  const currentPage = useNavigationStore((s) => s.currentPage);
  const [state, setState] = useState({ hasModels: true, isChecking: true });
  useEffect(() => {
    let live = true;
    const read = () =>
      readModelCount().then(
        (count) => live && setState({ hasModels: count > 0, isChecking: false }),
        () => live && setState({ hasModels: true, isChecking: false }),
      );
    void read();
    window.addEventListener(LLM_MODELS_CHANGED, read);
    return () => {
      live = false;
      window.removeEventListener(LLM_MODELS_CHANGED, read);
    };
  }, [currentPage]);
  return state;
}

