import { useEffect } from 'react';
import { create } from 'zustand';
import { useNavigationStore } from '../../../state/navigationStore';
import { readSendKey, type SendKey } from '../api';

// The key last read, kept beyond the input's life: the input is drawn anew when the reader comes
// back from the settings, and must not send with the default key until the settings answer.
const useSendKeyStore = create<{ key: SendKey }>(() => ({ key: 'Enter' }));

// The send key, read again whenever the sidebar's page changes (the hotkeys page may have
// changed it).
export function useSendKey(): SendKey {
  const currentPage = useNavigationStore((s) => s.currentPage);
  const key = useSendKeyStore((s) => s.key);
  useEffect(() => {
    let live = true;
    void readSendKey().then((k) => live && useSendKeyStore.setState({ key: k }));
    return () => {
      live = false;
    };
  }, [currentPage]);
  return key;
}
