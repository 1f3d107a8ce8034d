export function BusyNotice({ text }: { text: string }) {
  return (
    <div
      className="fade-in fixed bottom-20 left-1/2 z-50 -translate-x-1/2 rounded-lg bg-chat-toast px-4 py-2 text-sm text-fg-bright shadow-lg"
      data-testid="tool-executing-toast"
    >
      {text}
    </div>
  );
}
