// The segmented control's selection and its disabled state.
import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import { SegmentedControl } from '../../src/components/SegmentedControl';

const OPTIONS = [
  { value: 'dark', label: 'Dark' },
  { value: 'light', label: 'Light' },
] as const;

describe('SegmentedControl', () => {
  it('marks the selected option and reports a click on another one, unless disabled', () => {
    const onChange = vi.fn();
    const { rerender } = render(<SegmentedControl value="dark" onChange={onChange} options={OPTIONS} />);
    expect(screen.getAllByRole('button').map((b) => b.getAttribute('data-selected'))).toEqual(['true', 'false']);
    fireEvent.click(screen.getByText('Dark'));
    fireEvent.click(screen.getByText('Light'));
    expect(onChange.mock.calls).toEqual([['light']]);
    rerender(<SegmentedControl value="dark" onChange={onChange} options={OPTIONS} disabled />);
    fireEvent.click(screen.getByText('Light'));
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(screen.getByText('Light').className).toContain('cursor-not-allowed');
  });
});
