// Page API of the updater facility.
(function () {
  "use strict";
  var api = window.__TELVAR__;
  if (!api) return;
  var invoke = api.core.invoke;
  api.updater = {
    /** @param {object=} options @returns {Promise<object|null>} */
    check: function (options) { return invoke("plugin:updater|check", options || {}); },
    /** @param {number} rid @param {function(object)=} onEvent @param {object=} options */
    download: function (rid, onEvent, options) {
      var channel = new api.core.Channel();
      if (onEvent) channel.onmessage = onEvent;
      return invoke("plugin:updater|download", Object.assign({ rid: rid, onEvent: channel }, options || {}));
    },
    /** @param {number} updateRid @param {number} bytesRid */
    install: function (updateRid, bytesRid) {
      return invoke("plugin:updater|install", { updateRid: updateRid, bytesRid: bytesRid });
    },
    /** @param {number} rid @param {function(object)=} onEvent @param {object=} options */
    downloadAndInstall: function (rid, onEvent, options) {
      var channel = new api.core.Channel();
      if (onEvent) channel.onmessage = onEvent;
      return invoke("plugin:updater|download_and_install", Object.assign({ rid: rid, onEvent: channel }, options || {}));
    }
  };
})();
