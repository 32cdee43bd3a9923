// Page API of the notification facility.
(function () {
  "use strict";
  var api = window.__TELVAR__;
  if (!api) return;
  var invoke = api.core.invoke;
  api.notification = {
    /** @returns {Promise<boolean>} */
    isPermissionGranted: function () { return invoke("plugin:notification|is_permission_granted"); },
    /** @returns {Promise<string>} */
    requestPermission: function () { return invoke("plugin:notification|request_permission"); },
    /** @param {{title: string, body?: string, icon?: string}} options */
    sendNotification: function (options) {
      return invoke("plugin:notification|notify", { options: typeof options === "string" ? { title: options } : options });
    }
  };
})();
