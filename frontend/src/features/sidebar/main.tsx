// The sidebar page. Order matters: the translation set-up runs as its module loads, crash
// reporting starts once the usage-data setting allows it, then the view is rendered.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../../i18n';
import '../../styles/main.css';
import { startPageTelemetry } from '../../telemetry/consent';
import { AppErrorBoundary } from '../../telemetry/AppErrorBoundary';
import { ToastProvider } from '../../components/Toast';
import { CopilotProvider } from '../chat';
import { SidebarApp } from './components/SidebarApp';

void startPageTelemetry('sidebar');

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <AppErrorBoundary>
      <CopilotProvider>
        <ToastProvider>
          <SidebarApp />
        </ToastProvider>
      </CopilotProvider>
    </AppErrorBoundary>
  </StrictMode>,
);
