// The floating-ball page: texts, then crash reporting once the setting allows it, then the view.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../../i18n';
import '../../styles/floatingball.css';
import { startPageTelemetry } from '../../telemetry/consent';
import { AppErrorBoundary } from '../../telemetry/AppErrorBoundary';
import { FloatingBall } from './components/FloatingBall';

void startPageTelemetry('floatingball');

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <AppErrorBoundary>
      <FloatingBall />
    </AppErrorBoundary>
  </StrictMode>,
);
