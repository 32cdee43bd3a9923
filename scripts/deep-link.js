// Page API of the deep-link facility.
(function () {
  "use strict";
  var api = window.__TELVAR__;
  if (!api) return;
  var invoke = api.core.invoke;
  api.deepLink = {
    /** @returns {Promise<string[]|null>} the current links */
    getCurrent: function () { return invoke("plugin:deep-link|get_current", {}); },
    /** @param {string} protocol @returns {Promise<boolean>} */
    isRegistered: function (protocol) {
      return invoke("plugin:deep-link|is_registered", { protocol: protocol });
    },
    /** @param {string} protocol */
    register: function (protocol) { return invoke("plugin:deep-link|register", { protocol: protocol }); },
    /** @param {string} protocol */
    unregister: function (protocol) {
      return invoke("plugin:deep-link|unregister", { protocol: protocol });
    },
    /**
     * Calls `handler` with the payload of every announcement of a new link,
     * whichever target it was sent to.
     * @param {function(string[])} handler @returns {Promise<function()>} unlisten
     */
    onOpenUrl: function (handler) {
      return api.event.listen("deep-link://new-url", function (event) { handler(event.payload); });
    }
  };
})();
