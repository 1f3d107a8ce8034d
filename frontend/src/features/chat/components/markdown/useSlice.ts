import { useEffect, useRef, useState } from 'react';

// Drawing a long answer that arrived all at once is done in slices, so that no task keeps the
// page from answering keys and scrolls: a component draws what fits in the slice, leaves the rest
// plain or undrawn, and asks for another turn right after the browser's. Every component drawn in
// one task shares that task's slice of SLICE_MS.
const SLICE_MS = 20;
let sliceEnd = 0;
let sliceOpen = false;

function taskSliceEnd(): number {
  if (!sliceOpen) {
    sliceOpen = true;
    sliceEnd = performance.now() + SLICE_MS;
    setTimeout(() => (sliceOpen = false), 0);
  }
  return sliceEnd;
}

export interface Slice {
  // Whether there is time left in this task.
  left(): boolean;
  // Something was left for the next turn.
  more(): void;
}

export function useSlice(): Slice {
  const [, setTurn] = useState(0);
  const until = taskSliceEnd();
  const pending = useRef(false);
  pending.current = false;
  useEffect(() => {
    if (!pending.current) return;
    // A message, not a timer: timers in a row are held back by at least 4 ms each.
    const channel = new MessageChannel();
    channel.port1.onmessage = () => setTurn((n) => n + 1);
    channel.port2.postMessage(null);
    return () => channel.port1.close();
  });
  return {
    left: () => performance.now() < until,
    more: () => void (pending.current = true),
  };
}
