// The shell's page API: creates window.__TELVAR__ with the bridge call,
// channels, events, and the window, web-view, application, path, image,
// menu and tray helpers.
// The facility scripts that follow attach their own APIs to the same
// object. Runs after the bridge script, before any script of the page.
(function () {
  "use strict";
  var internals = globalThis.__TELVAR_INTERNALS__;
  if (!internals || globalThis.__TELVAR__) return;
  delete globalThis.__TELVAR_INTERNALS__;

  var rawInvoke = internals.invoke;
  var newChannel = internals.newChannel;
  var dropChannel = internals.dropChannel;
  var ArrayBufferCtor = ArrayBuffer;
  var isView = ArrayBuffer.isView;
  var defineProperty = Object.defineProperty;
  var PromiseCtor = Promise;
  var promiseThen = Promise.prototype.then;
  var apply = Reflect.apply;

  /** @param {Promise<*>} promise @param {function(*)} done @param {function(*)} [failed] @returns {Promise<*>} */
  function then(promise, done, failed) { return apply(promiseThen, promise, [done, failed]); }

  // The page's own window and web view; the program has one of each.
  var WINDOW_LABEL = "main";
  var WEBVIEW_LABEL = "main";
  var CHANNEL_PREFIX = "__CHANNEL__:";

  // ---- core ------------------------------------------------------------------

  /**
   * Calls a native command.
   * @param {string} command e.g. "plugin:app|version"
   * @param {Object|ArrayBuffer|ArrayBufferView} [args] an argument object, or
   *   raw bytes sent as the call's body
   * @returns {Promise<*>} resolved with the answer (raw answers as a
   *   Uint8Array), rejected with the error text (a string)
   */
  function invoke(command, args) {
    if (args === undefined) args = {};
    if (args instanceof ArrayBufferCtor || isView(args)) return rawInvoke(command, {}, args);
    return rawInvoke(command, args);
  }

  /**
   * A page channel: the native side sends it messages, which reach
   * `onmessage` in the order they were sent. Passed as an argument value it
   * travels as "__CHANNEL__:" + id.
   * @constructor
   * @param {function(*): void} [onmessage]
   */
  function Channel(onmessage) {
    if (!(this instanceof Channel)) throw new TypeError("Channel must be called with new");
    var self = this;
    /** @type {number} */
    var id = newChannel(function (message) { self.onmessage(message); });
    defineProperty(this, "id", { value: id, enumerable: true });
    /** @type {function(*): void} */
    this.onmessage = typeof onmessage === "function" ? onmessage : function () {};
  }
  /** @returns {string} the channel's form as an argument value */
  Channel.prototype.toJSON = function () { return CHANNEL_PREFIX + this.id; };
  /** Stops delivery to this channel. */
  Channel.prototype.close = function () { dropChannel(this.id); };

  // ---- events ----------------------------------------------------------------

  /**
   * @typedef {{kind: string, label: (string|undefined)}} EventTarget
   *   kind: "Any", "AnyLabel", "App", "Window", "Webview" or "WebviewWindow"
   * @typedef {{event: string, id: number, payload: *}} TelvarEvent
   */

  /** @param {EventTarget|string|undefined|null} target @returns {EventTarget} */
  function normalizeTarget(target) {
    if (target === undefined || target === null) return { kind: "Any" };
    if (typeof target === "string") return { kind: "AnyLabel", label: target };
    return target;
  }

  /**
   * Subscribes to an event. Only events sent after the subscription reach
   * the handler.
   * @param {string} event
   * @param {function(TelvarEvent): void} handler
   * @param {{target: (EventTarget|string|undefined)}} [options] whose events
   *   to receive; every target when absent
   * @returns {Promise<function(): Promise<void>>} resolves to the unlisten function
   */
  function listen(event, handler, options) {
    var channel = new Channel(handler);
    var target = normalizeTarget(options && options.target);
    return then(invoke("plugin:event|listen", { event: event, target: target, handler: channel }),
      function (eventId) {
        var active = true;
        return function unlisten() {
          if (!active) return PromiseCtor.resolve();
          active = false;
          channel.close();
          return invoke("plugin:event|unlisten", { event: event, eventId: eventId });
        };
      },
      function (error) {
        channel.close();
        throw error;
      });
  }

  /**
   * Subscribes to the next occurrence of an event only.
   * @param {string} event
   * @param {function(TelvarEvent): void} handler
   * @param {{target: (EventTarget|string|undefined)}} [options]
   * @returns {Promise<function(): Promise<void>>} resolves to the unlisten function
   */
  function once(event, handler, options) {
    var fired = false;
    var unlisten = null;
    return then(listen(event, function (e) {
      if (fired) return;
      fired = true;
      if (unlisten) unlisten();
      handler(e);
    }, options), function (stop) {
      unlisten = stop;
      if (fired) stop();
      return stop;
    });
  }

  /**
   * Sends an event to every target.
   * @param {string} event @param {*} [payload] @returns {Promise<void>}
   */
  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload });
  }

  /**
   * Sends an event to one target (a label text means every target of that label).
   * @param {EventTarget|string} target @param {string} event @param {*} [payload]
   * @returns {Promise<void>}
   */
  function emitTo(target, event, payload) {
    return invoke("plugin:event|emit_to", { target: normalizeTarget(target), event: event, payload: payload });
  }

  // ---- window ----------------------------------------------------------------

  /** @param {string} command @param {Object} [extra] @returns {Promise<*>} */
  function windowCall(command, extra) {
    var args = { label: WINDOW_LABEL };
    if (extra) for (var name in extra) args[name] = extra[name];
    return invoke("plugin:window|" + command, args);
  }

  var windowApi = {
    /** Starts moving the window with the pointer. @returns {Promise<void>} */
    startDragging: function () { return windowCall("start_dragging"); },
    /** @returns {Promise<void>} */
    minimize: function () { return windowCall("minimize"); },
    /** @returns {Promise<void>} */
    maximize: function () { return windowCall("maximize"); },
    /** @returns {Promise<void>} */
    unmaximize: function () { return windowCall("unmaximize"); },
    /** @returns {Promise<void>} */
    toggleMaximize: function () { return windowCall("toggle_maximize"); },
    /** Toggles maximise where the window allows it (the drag region's double click). @returns {Promise<void>} */
    internalToggleMaximize: function () { return windowCall("internal_toggle_maximize"); },
    /** Asks the window to close (the program hides it). @returns {Promise<void>} */
    close: function () { return windowCall("close"); },
    /** @returns {Promise<void>} */
    hide: function () { return windowCall("hide"); },
    /** @returns {Promise<void>} */
    show: function () { return windowCall("show"); },
    /** @returns {Promise<void>} */
    setFocus: function () { return windowCall("set_focus"); },
    /** @returns {Promise<boolean>} */
    isMaximized: function () { return windowCall("is_maximized"); },
    /** @returns {Promise<boolean>} */
    isMinimized: function () { return windowCall("is_minimized"); },
    /** @returns {Promise<boolean>} */
    isFullscreen: function () { return windowCall("is_fullscreen"); },
    /** @returns {Promise<boolean>} */
    isFocused: function () { return windowCall("is_focused"); },
    /** @returns {Promise<boolean>} */
    isVisible: function () { return windowCall("is_visible"); },
    /** @returns {Promise<boolean>} */
    isDecorated: function () { return windowCall("is_decorated"); },
    /** @returns {Promise<boolean>} */
    isResizable: function () { return windowCall("is_resizable"); },
    /** @returns {Promise<boolean>} */
    isMaximizable: function () { return windowCall("is_maximizable"); },
    /** @returns {Promise<boolean>} */
    isMinimizable: function () { return windowCall("is_minimizable"); },
    /** @returns {Promise<boolean>} */
    isClosable: function () { return windowCall("is_closable"); },
    /** @returns {Promise<boolean>} */
    isEnabled: function () { return windowCall("is_enabled"); },
    /** @returns {Promise<boolean>} */
    isAlwaysOnTop: function () { return windowCall("is_always_on_top"); },
    /** @returns {Promise<string>} */
    title: function () { return windowCall("title"); },
    /** @returns {Promise<string|null>} "light", "dark" or null */
    theme: function () { return windowCall("theme"); },
    /** @returns {Promise<number>} */
    scaleFactor: function () { return windowCall("scale_factor"); },
    /** @returns {Promise<{x: number, y: number}>} */
    innerPosition: function () { return windowCall("inner_position"); },
    /** @returns {Promise<{x: number, y: number}>} */
    outerPosition: function () { return windowCall("outer_position"); },
    /** @returns {Promise<{width: number, height: number}>} */
    innerSize: function () { return windowCall("inner_size"); },
    /** @returns {Promise<{width: number, height: number}>} */
    outerSize: function () { return windowCall("outer_size"); },
    /** @returns {Promise<Object|null>} */
    currentMonitor: function () { return windowCall("current_monitor"); },
    /** @returns {Promise<Object|null>} */
    primaryMonitor: function () { return windowCall("primary_monitor"); },
    /** @returns {Promise<Object[]>} */
    availableMonitors: function () { return windowCall("available_monitors"); },
    /** @param {number} x @param {number} y @returns {Promise<Object|null>} */
    monitorFromPoint: function (x, y) { return windowCall("monitor_from_point", { x: x, y: y }); },
    /** @returns {Promise<{x: number, y: number}>} */
    cursorPosition: function () { return windowCall("cursor_position"); },
    /** @returns {Promise<string[]>} the labels of all windows */
    getAllWindows: function () { return invoke("plugin:window|get_all_windows", {}); }
  };

  // The label of the page's own window, beside the window calls.
  defineProperty(windowApi, "label", { value: WINDOW_LABEL, enumerable: false });

  // ---- web views -------------------------------------------------------------

  var webviewApi = {
    /** @returns {Promise<Object[]>} */
    getAllWebviews: function () { return invoke("plugin:webview|get_all_webviews", {}); },
    /** @returns {Promise<void>} */
    internalToggleDevtools: function () {
      return invoke("plugin:webview|internal_toggle_devtools", { label: WEBVIEW_LABEL });
    },
    /** @returns {Promise<{x: number, y: number}>} */
    position: function () { return invoke("plugin:webview|webview_position", { label: WEBVIEW_LABEL }); },
    /** @returns {Promise<{width: number, height: number}>} */
    size: function () { return invoke("plugin:webview|webview_size", { label: WEBVIEW_LABEL }); }
  };

  // ---- application -----------------------------------------------------------

  var appApi = {
    /** @returns {Promise<string>} */
    getName: function () { return invoke("plugin:app|name", {}); },
    /** @returns {Promise<string>} */
    getVersion: function () { return invoke("plugin:app|version", {}); },
    /** @returns {Promise<string>} */
    getIdentifier: function () { return invoke("plugin:app|identifier", {}); },
    /** @returns {Promise<string>} how the program was packaged */
    getBundleType: function () { return invoke("plugin:app|bundle_type", {}); },
    /** @returns {Promise<string>} the version of the shell layer */
    getTrelmVersion: function () { return invoke("plugin:app|trelm_version", {}); }
  };

  // ---- paths -----------------------------------------------------------------

  /** @param {IArguments} list @returns {string[]} */
  function pathList(list) {
    var paths = [];
    for (var i = 0; i < list.length; i++) paths.push(list[i]);
    return paths;
  }

  var pathApi = {
    /** @param {string} path @param {string} [ext] cut from the end when given @returns {Promise<string>} */
    basename: function (path, ext) {
      var args = { path: path };
      if (ext !== undefined) args.ext = ext;
      return invoke("plugin:path|basename", args);
    },
    /** @param {string} path @returns {Promise<string>} */
    dirname: function (path) { return invoke("plugin:path|dirname", { path: path }); },
    /** @param {string} path @returns {Promise<string>} */
    extname: function (path) { return invoke("plugin:path|extname", { path: path }); },
    /** @param {string} path @returns {Promise<boolean>} */
    isAbsolute: function (path) { return invoke("plugin:path|is_absolute", { path: path }); },
    /** @param {...string} paths @returns {Promise<string>} */
    join: function () { return invoke("plugin:path|join", { paths: pathList(arguments) }); },
    /** @param {string} path @returns {Promise<string>} */
    normalize: function (path) { return invoke("plugin:path|normalize", { path: path }); },
    /** @param {...string} paths @returns {Promise<string>} */
    resolve: function () { return invoke("plugin:path|resolve", { paths: pathList(arguments) }); },
    /**
     * @param {string} directory a base directory name: "AppConfig", "Download", ...
     * @param {string} [path] appended when given
     * @returns {Promise<string>}
     */
    resolveDirectory: function (directory, path) {
      var args = { directory: directory };
      if (path !== undefined) args.path = path;
      return invoke("plugin:path|resolve_directory", args);
    }
  };

  // ---- resources, images, menus, tray icons ----------------------------------------

  // Channels that belong to a resource (a menu's or tray icon's handler),
  // let go of when the page closes the resource through these helpers.
  var ownedChannels = new Map();
  var mapGet = Map.prototype.get;
  var mapSet = Map.prototype.set;
  var mapDelete = Map.prototype.delete;
  var isArray = Array.isArray;

  /** @param {number|{rid: number}|null|undefined} ref @returns {number|null} */
  function ridOf(ref) {
    if (ref === undefined || ref === null) return null;
    if (typeof ref === "object" && "rid" in ref) return ref.rid;
    return ref;
  }

  /** @param {function(*): void|undefined} handler @returns {Channel|undefined} */
  function handlerChannel(handler) {
    return typeof handler === "function" ? new Channel(handler) : undefined;
  }

  /**
   * @param {Promise<{rid: number}>} made @param {Channel|undefined} channel
   * @returns {Promise<*>} `made`, with the channel kept for its resource
   */
  function keepChannel(made, channel) {
    if (!channel) return made;
    return then(made, function (ref) {
      apply(mapSet, ownedChannels, [ref.rid, channel]);
      return ref;
    }, function (error) {
      channel.close();
      throw error;
    });
  }

  /**
   * Releases a native object the page holds (an image, menu, menu item or
   * tray icon). A menu item still in a menu stays there.
   * @param {number|{rid: number}} ref @returns {Promise<void>}
   */
  function closeResource(ref) {
    var rid = ridOf(ref);
    var channel = apply(mapGet, ownedChannels, [rid]);
    if (channel) {
      channel.close();
      apply(mapDelete, ownedChannels, [rid]);
    }
    return invoke("plugin:resources|close", { rid: rid });
  }

  var resourcesApi = { close: closeResource };

  /** @typedef {{width: number, height: number}} ImageSize */

  /** @param {*} value @returns {boolean} whether it travels as a raw body */
  function isBytes(value) { return value instanceof ArrayBufferCtor || isView(value); }

  var imageApi = {
    /**
     * An image of raw pixels: 8-bit RGBA, rows top to bottom. Buffers
     * travel as raw bytes; a plain array of numbers as JSON.
     * @param {ArrayBuffer|ArrayBufferView|number[]} rgba width * height * 4 bytes
     * @param {number} width @param {number} height
     * @returns {Promise<number>} the image's rid
     */
    new: function (rgba, width, height) {
      if (isBytes(rgba)) return rawInvoke("plugin:image|new", { width: width, height: height }, rgba);
      return invoke("plugin:image|new", { width: width, height: height, rgba: rgba });
    },
    /**
     * An image from encoded bytes: PNG, JPEG, ICO, GIF, BMP, ...
     * @param {ArrayBuffer|ArrayBufferView|number[]} bytes @returns {Promise<number>} the rid
     */
    fromBytes: function (bytes) {
      if (isBytes(bytes)) return rawInvoke("plugin:image|from_bytes", {}, bytes);
      return invoke("plugin:image|from_bytes", { bytes: bytes });
    },
    /** @param {string} path an image file @returns {Promise<number>} the rid */
    fromPath: function (path) { return invoke("plugin:image|from_path", { path: path }); },
    /** @param {number} image @returns {Promise<Uint8Array>} its RGBA bytes */
    rgba: function (image) { return invoke("plugin:image|rgba", { rid: ridOf(image) }); },
    /** @param {number} image @returns {Promise<ImageSize>} */
    size: function (image) { return invoke("plugin:image|size", { rid: ridOf(image) }); },
    /** @param {number} image @returns {Promise<void>} */
    close: closeResource
  };

  /**
   * @typedef {{rid: number, id: string, kind: string}} MenuRef
   *   kind: "Menu", "Submenu", "Normal", "Check", "Icon" or "Separator"
   * @typedef {{id: string, checked: (boolean|undefined)}} MenuEvent
   *   what a chosen item sends: its id, and for a check item its new state.
   *   It reaches the handler of the item, or else of the nearest menu or
   *   submenu above it that has one.
   * @typedef {{id: (string|undefined), text: (string|undefined),
   *   enabled: (boolean|undefined), checked: (boolean|undefined),
   *   accelerator: (string|undefined), icon: (number|undefined),
   *   items: (Array<MenuRef|number>|undefined)}} MenuOptions
   *   accelerator: e.g. "CmdOrCtrl+Shift+K"; icon: an image rid (Icon items);
   *   items: the children of a Menu or Submenu
   */

  /** @param {MenuRef|number|Array<MenuRef|number>} items @returns {number[]} */
  function ridList(items) {
    var list = isArray(items) ? items : [items];
    var rids = [];
    for (var i = 0; i < list.length; i++) rids.push(ridOf(list[i]));
    return rids;
  }

  /** @param {string} command @param {MenuRef|number} node @param {Object} [extra] @returns {Promise<*>} */
  function menuCall(command, node, extra) {
    var args = { rid: ridOf(node) };
    if (extra) for (var name in extra) args[name] = extra[name];
    return invoke("plugin:menu|" + command, args);
  }

  var menuApi = {
    /**
     * Makes a menu, a submenu or an item.
     * @param {string} kind "Menu", "Submenu", "Normal", "Check", "Icon" or "Separator"
     * @param {MenuOptions} [options]
     * @param {function(MenuEvent): void} [onAction] hears the chosen items
     * @returns {Promise<MenuRef>}
     */
    new: function (kind, options, onAction) {
      var opts = {};
      if (options) for (var name in options) opts[name] = options[name];
      if (opts.items !== undefined) opts.items = ridList(opts.items);
      if (opts.icon !== undefined) opts.icon = ridOf(opts.icon);
      var channel = handlerChannel(onAction);
      var args = { kind: kind, options: opts };
      if (channel) args.handler = channel;
      return keepChannel(invoke("plugin:menu|new", args), channel);
    },
    /**
     * A menu with an Edit submenu (undo, redo, cut, copy, paste, select
     * all) that acts on this page.
     * @param {function(MenuEvent): void} [onAction] @returns {Promise<MenuRef>}
     */
    createDefault: function (onAction) {
      var channel = handlerChannel(onAction);
      return keepChannel(invoke("plugin:menu|create_default", channel ? { handler: channel } : {}), channel);
    },
    /** @param {MenuRef} menu @param {MenuRef|Array<MenuRef>} items @returns {Promise<void>} */
    append: function (menu, items) { return menuCall("append", menu, { items: ridList(items) }); },
    /** @param {MenuRef} menu @param {MenuRef|Array<MenuRef>} items @returns {Promise<void>} */
    prepend: function (menu, items) { return menuCall("prepend", menu, { items: ridList(items) }); },
    /** @param {MenuRef} menu @param {MenuRef|Array<MenuRef>} items @param {number} position @returns {Promise<void>} */
    insert: function (menu, items, position) {
      return menuCall("insert", menu, { items: ridList(items), position: position });
    },
    /** @param {MenuRef} menu @param {MenuRef} item @returns {Promise<void>} */
    remove: function (menu, item) { return menuCall("remove", menu, { item: ridOf(item) }); },
    /** @param {MenuRef} menu @param {number} position @returns {Promise<MenuRef>} the removed item */
    removeAt: function (menu, position) { return menuCall("remove_at", menu, { position: position }); },
    /** @param {MenuRef} menu @returns {Promise<Array<MenuRef>>} */
    items: function (menu) { return menuCall("items", menu); },
    /** @param {MenuRef} menu @param {string} id @returns {Promise<MenuRef|null>} searched below the menu too */
    get: function (menu, id) { return menuCall("get", menu, { id: id }); },
    /** @param {MenuRef} item @returns {Promise<string>} */
    text: function (item) { return menuCall("text", item); },
    /** @param {MenuRef} item @param {string} text @returns {Promise<void>} */
    setText: function (item, text) { return menuCall("set_text", item, { text: text }); },
    /** @param {MenuRef} item @returns {Promise<boolean>} */
    isEnabled: function (item) { return menuCall("is_enabled", item); },
    /** @param {MenuRef} item @param {boolean} enabled @returns {Promise<void>} */
    setEnabled: function (item, enabled) { return menuCall("set_enabled", item, { enabled: enabled }); },
    /** @param {MenuRef} item a Check item @returns {Promise<boolean>} */
    isChecked: function (item) { return menuCall("is_checked", item); },
    /** @param {MenuRef} item a Check item @param {boolean} checked @returns {Promise<void>} */
    setChecked: function (item, checked) { return menuCall("set_checked", item, { checked: checked }); },
    /** @param {MenuRef} item @param {string|null} accelerator @returns {Promise<void>} */
    setAccelerator: function (item, accelerator) {
      return menuCall("set_accelerator", item, { accelerator: accelerator === undefined ? null : accelerator });
    },
    /** @param {MenuRef} item an Icon item @param {number|null} image @returns {Promise<void>} */
    setIcon: function (item, image) { return menuCall("set_icon", item, { icon: ridOf(image) }); },
    /**
     * Shows the menu in this page's window, at the pointer or at `at`.
     * @param {MenuRef} menu @param {{x: number, y: number}} [at] @returns {Promise<void>}
     */
    popup: function (menu, at) { return menuCall("popup", menu, at ? { at: at } : undefined); },
    /** Not supported on this platform: always rejects. @param {MenuRef} menu @returns {Promise<void>} */
    setAsAppMenu: function (menu) { return menuCall("set_as_app_menu", menu); },
    /** Not supported on this platform: always rejects. @param {MenuRef} menu @returns {Promise<void>} */
    setAsHelpMenuForNSApp: function (menu) { return menuCall("set_as_help_menu_for_nsapp", menu); },
    /** Not supported on this platform: always rejects. @param {MenuRef} menu @returns {Promise<void>} */
    setAsWindowsMenuForNSApp: function (menu) { return menuCall("set_as_windows_menu_for_nsapp", menu); },
    /**
     * Not supported on this platform (the frameless window has no menu
     * bar): always rejects. @param {MenuRef} menu @returns {Promise<void>}
     */
    setAsWindowMenu: function (menu) { return menuCall("set_as_window_menu", menu, { window: WINDOW_LABEL }); },
    /** @param {MenuRef} node @returns {Promise<void>} */
    close: closeResource
  };

  /**
   * @typedef {{rid: number, id: string}} TrayRef
   * @typedef {{type: string, id: string, button: string, buttonState: string,
   *   position: {x: number, y: number}}} TrayEvent
   *   type "Click"; button "Left", "Middle" or "Right", as the tray host
   *   reports it (many hosts report none and only open the menu)
   * @typedef {{icon: (number|undefined), menu: (MenuRef|number|undefined),
   *   tooltip: (string|undefined), title: (string|undefined),
   *   visible: (boolean|undefined), showMenuOnLeftClick: (boolean|undefined),
   *   iconAsTemplate: (boolean|undefined), tempDirPath: (string|undefined)}} TrayOptions
   *   icon: an image rid (the program's icon when absent); title: text
   *   beside the icon; tempDirPath: a private directory under the runtime
   *   or temporary directory for the icon's files. The left-click and
   *   template settings are kept but change nothing on this desktop.
   */

  /** @param {string} command @param {TrayRef|number} tray @param {Object} [extra] @returns {Promise<*>} */
  function trayCall(command, tray, extra) {
    var args = { rid: ridOf(tray) };
    if (extra) for (var name in extra) args[name] = extra[name];
    return invoke("plugin:tray|" + command, args);
  }

  var trayApi = {
    /**
     * A tray icon of this page's own, next to the program's.
     * @param {TrayOptions} [options] @param {function(TrayEvent): void} [onEvent]
     * @returns {Promise<TrayRef>}
     */
    new: function (options, onEvent) {
      var opts = {};
      if (options) for (var name in options) opts[name] = options[name];
      if (opts.icon !== undefined) opts.icon = ridOf(opts.icon);
      if (opts.menu !== undefined) opts.menu = ridOf(opts.menu);
      var channel = handlerChannel(onEvent);
      var args = { options: opts };
      if (channel) args.handler = channel;
      return keepChannel(invoke("plugin:tray|new", args), channel);
    },
    /** @param {string} id @returns {Promise<TrayRef|null>} an icon this page made */
    getById: function (id) { return invoke("plugin:tray|get_by_id", { id: id }); },
    /** @param {string} id an icon this page made @returns {Promise<void>} */
    removeById: function (id) { return invoke("plugin:tray|remove_by_id", { id: id }); },
    /** @param {TrayRef} tray @param {number|null} image @returns {Promise<void>} */
    setIcon: function (tray, image) { return trayCall("set_icon", tray, { icon: ridOf(image) }); },
    /** @param {TrayRef} tray @param {MenuRef|null} menu @returns {Promise<void>} */
    setMenu: function (tray, menu) { return trayCall("set_menu", tray, { menu: ridOf(menu) }); },
    /** @param {TrayRef} tray @param {string|null} tooltip @returns {Promise<void>} */
    setTooltip: function (tray, tooltip) { return trayCall("set_tooltip", tray, { tooltip: tooltip }); },
    /** @param {TrayRef} tray @param {string|null} title @returns {Promise<void>} */
    setTitle: function (tray, title) { return trayCall("set_title", tray, { title: title }); },
    /** @param {TrayRef} tray @param {boolean} visible @returns {Promise<void>} */
    setVisible: function (tray, visible) { return trayCall("set_visible", tray, { visible: visible }); },
    /** @param {TrayRef} tray @param {boolean} onLeft @returns {Promise<void>} */
    setShowMenuOnLeftClick: function (tray, onLeft) {
      return trayCall("set_show_menu_on_left_click", tray, { onLeft: onLeft });
    },
    /** @param {TrayRef} tray @param {string|null} path @returns {Promise<void>} */
    setTempDirPath: function (tray, path) { return trayCall("set_temp_dir_path", tray, { path: path }); },
    /** @param {TrayRef} tray @param {boolean} asTemplate @returns {Promise<void>} */
    setIconAsTemplate: function (tray, asTemplate) {
      return trayCall("set_icon_as_template", tray, { asTemplate: asTemplate });
    },
    /** @param {TrayRef} tray @param {number|null} image @param {boolean} asTemplate @returns {Promise<void>} */
    setIconWithAsTemplate: function (tray, image, asTemplate) {
      return trayCall("set_icon_with_as_template", tray, { icon: ridOf(image), asTemplate: asTemplate });
    },
    /** @param {TrayRef} tray @returns {Promise<void>} */
    close: closeResource
  };

  // ---- the global object -------------------------------------------------------

  var api = {
    core: { invoke: invoke, Channel: Channel },
    event: { listen: listen, once: once, emit: emit, emitTo: emitTo },
    window: windowApi,
    webview: webviewApi,
    app: appApi,
    path: pathApi,
    resources: resourcesApi,
    image: imageApi,
    menu: menuApi,
    tray: trayApi
  };
  defineProperty(globalThis, "__TELVAR__", { value: api, enumerable: false, configurable: false, writable: false });

  // ---- drag regions ------------------------------------------------------------

  // A primary-button press on an element with data-telvar-drag-region moves
  // the frameless window; a double press toggles maximise. With the value
  // "deep" the element's descendants count too, except controls.
  var ATTRIBUTE = "data-telvar-drag-region";
  var CONTROLS = "a, button, input, select, textarea, label, [contenteditable], [role=button]";

  /** @param {Element} target @returns {boolean} */
  function inDragRegion(target) {
    if (!target || typeof target.closest !== "function") return false;
    if (target.hasAttribute(ATTRIBUTE)) return true;
    var region = target.closest("[" + ATTRIBUTE + "]");
    if (!region || region.getAttribute(ATTRIBUTE) !== "deep") return false;
    var control = target.closest(CONTROLS);
    return !control || !region.contains(control) || control === region;
  }

  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !inDragRegion(e.target)) return;
    e.preventDefault();
    if (e.detail === 2) windowApi.internalToggleMaximize();
    else windowApi.startDragging();
  }, true);
})();
