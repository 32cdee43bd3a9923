// Page API of the window-state facility.
(function () {
  "use strict";
  var api = window.__TELVAR__;
  if (!api) return;
  var invoke = api.core.invoke;
  api.windowState = {
    /** @param {number} flags */
    saveWindowState: function (flags) { return invoke("plugin:window-state|save_window_state", { flags: flags }); },
    /** @param {string} label @param {number} flags */
    restoreState: function (label, flags) {
      return invoke("plugin:window-state|restore_state", { label: label, flags: flags });
    },
    /** @returns {Promise<string>} */
    filename: function () { return invoke("plugin:window-state|filename"); }
  };
})();
