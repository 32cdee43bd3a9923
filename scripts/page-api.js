// The shell's page API: creates window.__TELVAR__ with the bridge call,
// channels, events, and the window, web-view, application and path helpers.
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
    internalToggleDevtools: function () { return invoke("plugin:webview|internal_toggle_devtools", {}); },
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

  // ---- the global object -------------------------------------------------------

  var api = {
    core: { invoke: invoke, Channel: Channel },
    event: { listen: listen, once: once, emit: emit, emitTo: emitTo },
    window: windowApi,
    webview: webviewApi,
    app: appApi,
    path: pathApi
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
