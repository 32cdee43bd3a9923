// Page API of the opener facility.
(function () {
  "use strict";
  var api = window.__TELVAR__;
  if (!api) return;
  var invoke = api.core.invoke;
  api.opener = {
    /** @param {string} url @param {string=} openWith */
    openUrl: function (url, openWith) { return invoke("plugin:opener|open_url", { url: url, with: openWith }); },
    /** @param {string} path */
    revealItemInDir: function (path) { return invoke("plugin:opener|reveal_item_in_dir", { path: path }); }
  };
})();
