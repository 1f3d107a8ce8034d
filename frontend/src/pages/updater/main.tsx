// The update page. It loads only the framework chunk: no crash reporting, no error boundary.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../../i18n';
import '../../styles/main.css';
import { UpdaterPlaceholder } from './UpdaterPlaceholder';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <UpdaterPlaceholder />
  </StrictMode>,
);
