import { useEffect, useState } from 'react';
import { useNavigationStore } from '../../../state/navigationStore';
import { readSendKey, type SendKey } from '../api';

// The send key, read again whenever the sidebar's page changes (the hotkeys page may have
// changed it).
export function useSendKey(): SendKey {
  const currentPage = useNavigationStore((s) => s.currentPage);
  const [key, setKey] = useState<SendKey>('Enter');
  useEffect(() => {
    let live = true;
    void readSendKey().then((k) => live && setKey(k));
    return () => {
      live = false;
    };
  }, [currentPage]);
  return key;
}
