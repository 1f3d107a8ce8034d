// The sidebar frame's own back-end call; the dock's are in src/hooks/useDock.ts, the records the
// frame shows (models, agent settings) are read through the settings' api.
import { invoke } from '../../shell';

export const hideSidebar = () => invoke('hide_sidebar');
