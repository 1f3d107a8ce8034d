// The command map is a compile-time contract. `tsc -p .` (part of the build) checks the lines
// below marked as expected errors, so a map that accepted those calls would break the build.
// Nothing here calls `invoke` at run time: outside the shell it would only reject.
import { describe, expectTypeOf, it } from 'vitest';
import { invoke, type AppCommands } from '../../src/shell';
import type { UpdateInfo } from '../../src/shell/updater';

function refusedCalls(): void {
  // @ts-expect-error an unknown command name is refused
  void invoke('greet');
  // @ts-expect-error a command that takes arguments cannot be called without them
  void invoke('plugin:opener|open_url');
  // @ts-expect-error an argument of the wrong type is refused
  void invoke('plugin:process|exit', { code: '0' });
  // @ts-expect-error a misspelt argument name is refused
  void invoke('plugin:opener|open_url', { href: 'https://example.invalid/' });
  // @ts-expect-error a command without arguments takes none
  void invoke('get_analytics_enabled', { enabled: true });
}

function typedCalls(): void {
  expectTypeOf(invoke('get_analytics_enabled')).resolves.toEqualTypeOf<boolean>();
  expectTypeOf(invoke('get_analytics_enabled', {})).resolves.toEqualTypeOf<boolean>();
  expectTypeOf(invoke('check_for_update')).resolves.toEqualTypeOf<UpdateInfo>();
  expectTypeOf(invoke('plugin:window|outer_position', { label: 'sidebar' })).resolves.toEqualTypeOf<{
    x: number;
    y: number;
  }>();
}

describe('AppCommands', () => {
  it('types every call by its command name', () => {
    expectTypeOf(refusedCalls).toBeFunction();
    expectTypeOf(typedCalls).toBeFunction();
    expectTypeOf<AppCommands['plugin:opener|open_url']['args']>().toEqualTypeOf<{ url: string }>();
    expectTypeOf<AppCommands['get_appearance_config']['args']>().toEqualTypeOf<Record<string, never>>();
  });
});
