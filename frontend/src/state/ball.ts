// The floating ball's placement answers: the edge it is docked to and the result of a snap.

export type DockEdge = 'none' | 'left' | 'right' | 'top';

export interface SnapResult {
  snapped: boolean;
  edge: DockEdge;
  // Further members (the window's new place) are the back end's business.
  [key: string]: unknown;
}
