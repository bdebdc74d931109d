// TypeScript declarations of the Kestrova desktop client's page API (`window.kestrova`), for the
// central web application. The commands, their arguments, answers and errors are described in
// docs/page-api.md; a unit test checks this file against the client's table of operations.
//
// Use: add this file to the program (tsconfig "files" or a triple-slash reference), then
//   const size = await window.kestrova.goi("plugin:window|inner_size");
// A call's promise rejects with a string, the error text.

/** No arguments: omit them, or pass `{}`. */
export type NoArgs = Record<string, never>;
/** An entry of the table below: what a command takes and what it answers. */
export interface Cmd<A, R> {
  args: A;
  answer: R;
}

/** A whole number from -2^53 to 2^53; each command may narrow it. */
export type Integer = number;
/** A resource's id (an image, a menu or menu item, a tray icon). */
export type Rid = Integer;

export interface Point {
  x: number;
  y: number;
}
export interface Size {
  width: number;
  height: number;
}
export interface Monitor {
  name: string;
  position: Point;
  size: Size;
  work_area: { position: Point; size: Size };
  scale_factor: number;
}
/** An optional window label: the calling window when absent. */
export interface LabelArg {
  label?: string;
}

export type BaseDirectory =
  | "app_data" | "app_local_data" | "app_config" | "app_cache" | "app_log"
  | "data" | "local_data" | "config" | "cache" | "home"
  | "desktop" | "documents" | "downloads" | "pictures" | "temp" | "resource";

export type MenuKind = "Menu" | "Submenu" | "MenuItem" | "Check" | "Icon" | "Predefined";
export type PredefinedItem =
  | "separator" | "undo" | "redo" | "cut" | "copy" | "paste" | "select_all"
  | "minimize" | "maximize" | "fullscreen" | "close_window" | "hide" | "about" | "quit";
/** A made menu or item, or a tray icon. */
export interface Made {
  rid: Rid;
  id: string;
}
/** A menu's item, as menus answer it. */
export interface MenuItemInfo extends Made {
  kind: MenuKind;
}
/** Items of a menu: their `rid`s. */
export type ItemRids = Rid[];

export interface Configuration {
  nut: string;
  token: string;
  trung_tam: string;
}
/** Starting at login, as the system says now. */
export interface AutostartState {
  /** The session will start the application at login. */
  bat: boolean;
  /** ... without showing its window (false when bat is false). */
  an: boolean;
  trang_thai: "off" | "on" | "system" | "disabled" | "malformed" | "requires_approval";
}
export interface UpdateState {
  hien: string;
  moi: string;
  vua_len: string;
}

/** Every command a page may call, with its arguments and its answer. */
export interface KestrovaCommands {
  // The application's commands
  "cap_nhat_xem": Cmd<NoArgs, UpdateState>;
  "dau_may": Cmd<NoArgs, string>;
  "ten_may": Cmd<NoArgs, string>;
  "xem_may": Cmd<NoArgs, Configuration>;
  "luu_may": Cmd<{ nut: string; token: string; trungTam?: string | null }, null>;
  "may_chay_song": Cmd<NoArgs, boolean>;
  /** Never answers: the application restarts. */
  "khoi_dong_lai": Cmd<NoArgs, never>;

  // Starting at login
  "tu_khoi_dong": Cmd<NoArgs, AutostartState>;
  "dat_tu_khoi_dong": Cmd<{ bat: boolean; an?: boolean }, AutostartState>;

  // plugin:app
  "plugin:app|version": Cmd<NoArgs, string>;
  "plugin:app|name": Cmd<NoArgs, string>;
  "plugin:app|identifier": Cmd<NoArgs, string>;
  "plugin:app|bundle_type": Cmd<NoArgs, "app">;
  "plugin:app|shell_version": Cmd<NoArgs, string>;
  "plugin:app|supports_multiple_windows": Cmd<NoArgs, true>;
  "plugin:app|register_listener": Cmd<{ event: AppEventName }, Integer>;
  "plugin:app|remove_listener": Cmd<{ id: Integer }, null>;

  // plugin:event
  "plugin:event|listen": Cmd<{ event: string }, Integer>;
  "plugin:event|unlisten": Cmd<{ event: string; eventId: Integer }, null>;
  "plugin:event|emit": Cmd<{ event: string; payload?: unknown }, null>;
  "plugin:event|emit_to": Cmd<{ target: string | { label: string }; event: string; payload?: unknown }, null>;

  // plugin:path
  "plugin:path|resolve_directory": Cmd<{ directory: BaseDirectory; path?: string }, string>;
  "plugin:path|resolve": Cmd<{ paths: string[] }, string>;
  "plugin:path|normalize": Cmd<{ path: string }, string>;
  "plugin:path|join": Cmd<{ paths: string[] }, string>;
  "plugin:path|dirname": Cmd<{ path: string }, string>;
  "plugin:path|extname": Cmd<{ path: string }, string>;
  "plugin:path|basename": Cmd<{ path: string; ext?: string }, string>;
  "plugin:path|is_absolute": Cmd<{ path: string }, boolean>;

  // plugin:image and plugin:resources
  "plugin:image|new": Cmd<{ rgba: number[]; width: Integer; height: Integer }, Rid>;
  "plugin:image|from_bytes": Cmd<{ bytes: number[] }, Rid>;
  "plugin:image|from_path": Cmd<{ path: string }, Rid>;
  "plugin:image|rgba": Cmd<{ rid: Rid }, number[]>;
  "plugin:image|size": Cmd<{ rid: Rid }, Size>;
  "plugin:resources|close": Cmd<{ rid: Rid }, null>;

  // plugin:window
  "plugin:window|get_all_windows": Cmd<NoArgs, string[]>;
  "plugin:window|scale_factor": Cmd<LabelArg, number>;
  "plugin:window|inner_position": Cmd<LabelArg, Point>;
  "plugin:window|outer_position": Cmd<LabelArg, Point>;
  "plugin:window|inner_size": Cmd<LabelArg, Size>;
  "plugin:window|outer_size": Cmd<LabelArg, Size>;
  "plugin:window|is_fullscreen": Cmd<LabelArg, boolean>;
  "plugin:window|is_minimized": Cmd<LabelArg, boolean>;
  "plugin:window|is_maximized": Cmd<LabelArg, boolean>;
  "plugin:window|is_focused": Cmd<LabelArg, boolean>;
  "plugin:window|is_decorated": Cmd<LabelArg, boolean>;
  "plugin:window|is_resizable": Cmd<LabelArg, boolean>;
  "plugin:window|is_maximizable": Cmd<LabelArg, boolean>;
  "plugin:window|is_minimizable": Cmd<LabelArg, boolean>;
  "plugin:window|is_closable": Cmd<LabelArg, boolean>;
  "plugin:window|is_visible": Cmd<LabelArg, boolean>;
  "plugin:window|is_enabled": Cmd<LabelArg, boolean>;
  "plugin:window|is_always_on_top": Cmd<LabelArg, boolean>;
  "plugin:window|title": Cmd<LabelArg, string>;
  "plugin:window|theme": Cmd<LabelArg, "light" | "dark">;
  "plugin:window|current_monitor": Cmd<LabelArg, Monitor | null>;
  "plugin:window|primary_monitor": Cmd<NoArgs, Monitor | null>;
  "plugin:window|monitor_from_point": Cmd<{ x: number; y: number }, Monitor | null>;
  "plugin:window|available_monitors": Cmd<NoArgs, Monitor[]>;
  "plugin:window|cursor_position": Cmd<NoArgs, Point>;
  "plugin:window|activity_name": Cmd<LabelArg, string>;
  "plugin:window|scene_identifier": Cmd<LabelArg, string>;
  "plugin:window|internal_toggle_maximize": Cmd<LabelArg, null>;
  "plugin:window|start_dragging": Cmd<LabelArg, null>;

  // plugin:webview
  "plugin:webview|get_all_webviews": Cmd<NoArgs, { label: string; window_label: string }[]>;
  "plugin:webview|webview_position": Cmd<LabelArg, Point>;
  "plugin:webview|webview_size": Cmd<LabelArg, Size>;
  "plugin:webview|internal_toggle_devtools": Cmd<LabelArg, null>;

  // plugin:menu
  "plugin:menu|new": Cmd<{ kind: MenuKind; id?: string; text?: string; enabled?: boolean; checked?: boolean; accelerator?: string; icon?: Rid; item?: PredefinedItem; items?: ItemRids }, Made>;
  "plugin:menu|append": Cmd<{ rid: Rid; items: ItemRids }, null>;
  "plugin:menu|prepend": Cmd<{ rid: Rid; items: ItemRids }, null>;
  "plugin:menu|insert": Cmd<{ rid: Rid; items: ItemRids; position: Integer }, null>;
  "plugin:menu|remove": Cmd<{ rid: Rid; item: Rid }, null>;
  "plugin:menu|remove_at": Cmd<{ rid: Rid; position: Integer }, MenuItemInfo | null>;
  "plugin:menu|items": Cmd<{ rid: Rid }, MenuItemInfo[]>;
  "plugin:menu|get": Cmd<{ rid: Rid; id: string }, MenuItemInfo | null>;
  "plugin:menu|popup": Cmd<{ rid: Rid; window?: string; at?: Point }, null>;
  "plugin:menu|create_default": Cmd<NoArgs, Made>;
  "plugin:menu|set_as_app_menu": Cmd<{ rid: Rid }, MenuItemInfo | null>;
  "plugin:menu|set_as_window_menu": Cmd<{ rid: Rid; window?: string }, MenuItemInfo | null>;
  "plugin:menu|set_as_windows_menu_for_nsapp": Cmd<{ rid: Rid }, null>;
  "plugin:menu|set_as_help_menu_for_nsapp": Cmd<{ rid: Rid }, null>;
  "plugin:menu|text": Cmd<{ rid: Rid }, string>;
  "plugin:menu|set_text": Cmd<{ rid: Rid; text: string }, null>;
  "plugin:menu|is_enabled": Cmd<{ rid: Rid }, boolean>;
  "plugin:menu|set_enabled": Cmd<{ rid: Rid; enabled: boolean }, null>;
  "plugin:menu|set_accelerator": Cmd<{ rid: Rid; accelerator?: string | null }, null>;
  "plugin:menu|is_checked": Cmd<{ rid: Rid }, boolean>;
  "plugin:menu|set_checked": Cmd<{ rid: Rid; checked: boolean }, null>;
  "plugin:menu|set_icon": Cmd<{ rid: Rid; icon?: Rid | null }, null>;

  // plugin:tray
  "plugin:tray|new": Cmd<{ id?: string; icon?: Rid; menu?: Rid; tooltip?: string; title?: string; tempDirPath?: string; iconAsTemplate?: boolean; menuOnLeftClick?: boolean }, Made>;
  "plugin:tray|get_by_id": Cmd<{ id: string }, Made | null>;
  "plugin:tray|remove_by_id": Cmd<{ id: string }, null>;
  "plugin:tray|set_icon": Cmd<{ rid: Rid; icon?: Rid | null }, null>;
  "plugin:tray|set_menu": Cmd<{ rid: Rid; menu?: Rid | null }, null>;
  "plugin:tray|set_tooltip": Cmd<{ rid: Rid; tooltip?: string | null }, null>;
  "plugin:tray|set_title": Cmd<{ rid: Rid; title?: string | null }, null>;
  "plugin:tray|set_visible": Cmd<{ rid: Rid; visible: boolean }, null>;
  "plugin:tray|set_temp_dir_path": Cmd<{ rid: Rid; path?: string | null }, null>;
  "plugin:tray|set_icon_as_template": Cmd<{ rid: Rid; asTemplate: boolean }, null>;
  "plugin:tray|set_show_menu_on_left_click": Cmd<{ rid: Rid; onLeft: boolean }, null>;
}

export type CommandName = keyof KestrovaCommands;
export type ArgsOf<K extends CommandName> = KestrovaCommands[K]["args"];
export type AnswerOf<K extends CommandName> = KestrovaCommands[K]["answer"];

/** The application's events and their payloads. Pages hear them; only the application sends them. */
export interface KestrovaEvents {
  "may-chay-doi": true;
  "cap-nhat-san": string;
  "deep-link://new-url": string[];
  "menu://activated": { id: string };
  "tray://click": { id: string; button: "left" | "middle" | "right"; position: Point };
  // Sent only once a page has registered with plugin:app|register_listener.
  "app://window-created": { label: string };
  "app://window-focused": { label: string };
  "app://window-close-requested": { label: string };
  "app://window-destroyed": { label: string };
  "app://exit-requested": null;
}
export type AppEventName = Extract<keyof KestrovaEvents, `app://${string}`>;

export interface Kestrova {
  /** Calls a command; rejects with the error text (a string). Arguments are optional when none is required. */
  goi<K extends CommandName>(
    name: K,
    ...args: {} extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>]
  ): Promise<AnswerOf<K>>;
  /** Hears an event sent to this page; returns the function that stops listening. */
  nghe<E extends keyof KestrovaEvents>(name: E, fn: (payload: KestrovaEvents[E]) => void): () => void;
  /** Events pages emit carry what the page gave. */
  nghe(name: string, fn: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    readonly kestrova: Kestrova;
  }
}
