// Page API of the window-state facility.
(function () {
  "use strict";
  var api = window.__TELVAR__;
  if (!api) return;
  var invoke = api.core.invoke;
  // Which aspects a save or a restore covers; ALL is every one of them.
  var StateFlags = Object.freeze({
    SIZE: 1,
    POSITION: 2,
    MAXIMIZED: 4,
    VISIBLE: 8,
    DECORATIONS: 16,
    FULLSCREEN: 32,
    ALL: 63
  });
  /** @param {number|undefined} flags @returns {number} */
  function orAll(flags) { return flags === undefined ? StateFlags.ALL : flags; }
  api.windowState = {
    StateFlags: StateFlags,
    /** Writes the window-state file now. @param {number} [flags] ALL when absent @returns {Promise<void>} */
    saveWindowState: function (flags) {
      return invoke("plugin:window-state|save_window_state", { flags: orAll(flags) });
    },
    /** @param {string} label @param {number} [flags] ALL when absent @returns {Promise<void>} */
    restoreState: function (label, flags) {
      return invoke("plugin:window-state|restore_state", { label: label, flags: orAll(flags) });
    },
    /** Restores the page's own window. @param {number} [flags] ALL when absent @returns {Promise<void>} */
    restoreStateCurrent: function (flags) {
      return invoke("plugin:window-state|restore_state", { label: api.window.label, flags: orAll(flags) });
    },
    /** @returns {Promise<string>} the file's name (not its path) */
    filename: function () { return invoke("plugin:window-state|filename", {}); }
  };
})();
