// Asks the chat's input to take the focus, now or as soon as it is drawn (after the wizard closes
// the chat may still be waiting for its chunk or its model check; a new chat draws a new input).
// The focus is taken in a task of its own, after whatever the current one does with the focus (a
// closing dialog handing it back to its opener, say).
const FOCUS_INPUT = 'chat-focus-input';
let pending = false;

export function requestChatInputFocus(): void {
  pending = true;
  setTimeout(() => window.dispatchEvent(new Event(FOCUS_INPUT)), 0);
}

// Calls `focus` for a request made before this call or while the returned stop is not called;
// `focus` answers whether it took the focus (a hidden input cannot).
export function onChatInputFocusRequest(focus: () => boolean): () => void {
  const serve = () => {
    if (pending && focus()) pending = false;
  };
  const first = setTimeout(serve, 0);
  window.addEventListener(FOCUS_INPUT, serve);
  return () => {
    clearTimeout(first);
    window.removeEventListener(FOCUS_INPUT, serve);
  };
}
