// The frame's footer: the editor's connection and the active model's name.
import { ConnectionIndicator } from './ConnectionIndicator';

export function SidebarFooter({ activeModelName }: { activeModelName: string | null }) {
  return (
    <footer className="flex items-center justify-between gap-2 border-t border-frame-line bg-frame-bar px-4 py-2 text-xs">
      <ConnectionIndicator />
      {activeModelName && (
        <span className="truncate text-frame-muted" title={activeModelName} data-testid="active-model-name">
          {activeModelName}
        </span>
      )}
    </footer>
  );
}
