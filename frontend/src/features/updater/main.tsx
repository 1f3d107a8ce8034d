// The update page. It loads only the framework chunk: no crash reporting, no error boundary.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../../i18n';
import '../../styles/main.css';
import { UpdaterView } from './components/UpdaterView';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <UpdaterView />
  </StrictMode>,
);
