// The floating ball's back-end calls: the editor's connection, the ball's saved place and screen
// edge (the back end does the geometry, in physical pixels), the sidebar, and hiding the ball.
import { invoke } from '../../shell';
import type { DockEdge } from '../../state/ball';

// The ball's window is a 70 x 70 box; the back end snaps it by this size.
export const BALL_BOX = 70;

export const getConnectionStatus = () => invoke('get_ue_connection_status');
export const getSavedPosition = () => invoke('get_floatingball_position');
export const getSavedDockEdge = () => invoke('get_saved_dock_edge');
// Snaps the window at (x, y) to a screen edge when near one and saves the place.
export const snapAndSavePosition = (x: number, y: number) =>
  invoke('snap_and_save_position', { x, y, ballWidth: BALL_BOX, ballHeight: BALL_BOX });
export const expandDock = (edge: DockEdge) => invoke('expand_dock', { edge });
export const retractDock = (edge: DockEdge) => invoke('retract_dock', { edge });
export const showSidebar = () => invoke('show_sidebar');
export const getHideConfirmDismissed = () => invoke('get_hide_confirm_dismissed');
export const setHideConfirmDismissed = () => invoke('set_hide_confirm_dismissed', { dismissed: true });
export const hideFloatingBall = () => invoke('hide_floatingball');
