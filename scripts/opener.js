// Page API of the opener facility.
(function () {
  "use strict";
  var api = window.__TELVAR__;
  if (!api) return;
  var invoke = api.core.invoke;
  var isArray = Array.isArray;
  api.opener = {
    /** @param {string} url @param {string=} openWith a program instead of the default handler */
    openUrl: function (url, openWith) {
      var args = { url: url };
      if (openWith !== undefined) args.with = openWith;
      return invoke("plugin:opener|open_url", args);
    },
    /** Shows files in the file manager. @param {string|string[]} paths */
    revealItemInDir: function (paths) {
      return invoke("plugin:opener|reveal_item_in_dir", { paths: isArray(paths) ? paths : [paths] });
    }
  };
})();
