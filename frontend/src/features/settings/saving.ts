// Sends the saves of one page strictly one after another. A value handed in while a save is
// under way waits for it; of several waiting values only the newest is sent, so the last value
// the user chose is always the last one stored.
//
// Savers made with a key also hold back the next load of that page (`savesSettled`): a page left
// with a save still under way and opened again shows what that save stored, not what was there
// before it.
const lastDrain = new Map<string, Promise<void>>();

export function savesSettled(key: string): Promise<void> {
  return lastDrain.get(key) ?? Promise.resolve();
}

export class SerialSaver<T> {
  private running = false;
  private next: { value: T } | null = null;

  constructor(
    private readonly send: (value: T) => Promise<void>,
    private readonly key?: string,
  ) {}

  // Whether a newer value waits to be sent.
  get hasWaiting(): boolean {
    return this.next !== null;
  }

  save(value: T): Promise<void> {
    this.next = { value };
    if (this.running) return Promise.resolve();
    const drained = this.drain();
    if (this.key !== undefined) lastDrain.set(this.key, drained);
    return drained;
  }

  private async drain(): Promise<void> {
    this.running = true;
    try {
      while (this.next) {
        const { value } = this.next;
        this.next = null;
        try {
          await this.send(value);
        } catch {
          // `send` reports its own failures; the next value still goes out.
        }
      }
    } finally {
      this.running = false;
    }
  }
}
