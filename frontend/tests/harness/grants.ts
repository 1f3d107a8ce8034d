// The shell commands every window is granted, as the application's one capability resolves them.
// The fake host refuses any other "plugin:" command; application commands are never looked up here.
const MODULES: Record<string, string[]> = {
  app: ['bundle_type', 'identifier', 'name', 'register_listener', 'remove_listener', 'version', 'shell_version'],
  dialog: ['ask', 'confirm', 'message', 'open', 'save'],
  event: ['emit', 'emit_to', 'listen', 'unlisten'],
  image: ['from_bytes', 'from_path', 'new', 'rgba', 'size'],
  menu: [
    'append', 'create_default', 'get', 'insert', 'is_checked', 'is_enabled', 'items', 'new', 'popup', 'prepend',
    'remove', 'remove_at', 'set_accelerator', 'set_as_app_menu', 'set_as_help_menu_for_nsapp', 'set_as_window_menu',
    'set_as_windows_menu_for_nsapp', 'set_checked', 'set_enabled', 'set_icon', 'set_text', 'text',
  ],
  notification: [
    'batch', 'cancel', 'check_permissions', 'create_channel', 'delete_channel', 'get_active', 'get_pending',
    'is_permission_granted', 'list_channels', 'notify', 'permission_state', 'register_action_types',
    'register_listener', 'remove_active', 'request_permission', 'show',
  ],
  opener: ['open_url', 'reveal_item_in_dir'],
  path: ['basename', 'dirname', 'extname', 'is_absolute', 'join', 'normalize', 'resolve', 'resolve_directory'],
  process: ['exit', 'restart'],
  resources: ['close'],
  tray: [
    'get_by_id', 'new', 'remove_by_id', 'set_icon', 'set_icon_as_template', 'set_menu', 'set_show_menu_on_left_click',
    'set_temp_dir_path', 'set_title', 'set_tooltip', 'set_visible',
  ],
  updater: ['check', 'download', 'download_and_install', 'install'],
  webview: ['create_webview_window', 'get_all_webviews', 'internal_toggle_devtools', 'webview_position', 'webview_size'],
  window: [
    'available_monitors', 'current_monitor', 'cursor_position', 'get_all_windows', 'inner_position', 'inner_size',
    'internal_toggle_maximize', 'is_always_on_top', 'is_closable', 'is_decorated', 'is_enabled', 'is_focused',
    'is_fullscreen', 'is_maximizable', 'is_maximized', 'is_minimizable', 'is_minimized', 'is_resizable', 'is_visible',
    'monitor_from_point', 'outer_position', 'outer_size', 'primary_monitor', 'scale_factor', 'theme', 'title',
    'set_focus', 'show', 'start_dragging',
  ],
};

export const GRANTED_SHELL_COMMANDS: ReadonlySet<string> = new Set(
  Object.entries(MODULES).flatMap(([module, cmds]) => cmds.map((c) => `plugin:${module}|${c}`)),
);

export const WINDOW_LABELS = ['floatingball', 'sidebar', 'updater'] as const;

// The opener's scope: the only address forms `plugin:opener|open_url` may open.
export const OPENER_URL_PATTERNS = [/^mailto:/, /^tel:/, /^http:\/\//, /^https:\/\//];

// Whether the shell carries out `cmd` for the window `label` (application commands always).
export function isAllowed(label: string, cmd: string, args: Record<string, unknown>): boolean {
  if (!cmd.startsWith('plugin:')) return true;
  if (!(WINDOW_LABELS as readonly string[]).includes(label)) return false;
  if (!GRANTED_SHELL_COMMANDS.has(cmd)) return false;
  if (cmd === 'plugin:opener|open_url') {
    const url = typeof args.url === 'string' ? args.url : '';
    return OPENER_URL_PATTERNS.some((p) => p.test(url));
  }
  return true;
}
