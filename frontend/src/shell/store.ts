// The shell's key-value store files.
//
// No window is granted the store plug-in: the back end keeps its store files itself (the floating
// ball's place, for instance, goes through application commands). The wrapper exists so that a page
// that tries is refused in one well-known way; every call rejects with the shell's error text.
import { invoke } from './core';

export class Store {
  constructor(readonly path: string) {}

  get<T = unknown>(key: string): Promise<T | null> {
    return invoke('plugin:store|get', { path: this.path, key }) as Promise<T | null>;
  }

  set(key: string, value: unknown): Promise<void> {
    return invoke('plugin:store|set', { path: this.path, key, value });
  }

  save(): Promise<void> {
    return invoke('plugin:store|save', { path: this.path });
  }
}
