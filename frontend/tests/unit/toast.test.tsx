// Toast timing on fake timers: the default 3 s, a replacement that keeps the running timer, a
// different duration that restarts it, and 0 that stays.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render, renderHook, screen } from '@testing-library/react';
import { ToastProvider, useToast, type ShowToast } from '../../src/components/Toast';

let show!: ShowToast;
function Probe() {
  show = useToast().showToast;
  return null;
}

const text = () => screen.queryByRole('alert')?.textContent ?? null;

beforeEach(() => {
  vi.useFakeTimers();
  render(
    <ToastProvider>
      <Probe />
    </ToastProvider>,
  );
});

afterEach(() => vi.useRealTimers());

describe('toasts', () => {
  it('a second default toast a second later shows for two seconds, then both are gone', () => {
    act(() => show('first'));
    act(() => vi.advanceTimersByTime(1000));
    act(() => show('second'));
    expect(text()).toBe('second');
    act(() => vi.advanceTimersByTime(1999));
    expect(text()).toBe('second');
    act(() => vi.advanceTimersByTime(1));
    expect(text()).toBeNull();
  });

  it('a different duration restarts the timer, and 0 stays until replaced', () => {
    act(() => show('a'));
    act(() => vi.advanceTimersByTime(2000));
    act(() => show('b', 5000));
    act(() => vi.advanceTimersByTime(4999));
    expect(text()).toBe('b');
    act(() => vi.advanceTimersByTime(1));
    expect(text()).toBeNull();
    act(() => show('sticky', 0));
    act(() => vi.advanceTimersByTime(60_000));
    expect(text()).toBe('sticky');
    act(() => show('next', 1000));
    act(() => vi.advanceTimersByTime(1000));
    expect(text()).toBeNull();
  });

  it('useToast outside a provider fails', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => renderHook(() => useToast())).toThrow('useToast must be used within a ToastProvider');
  });
});
