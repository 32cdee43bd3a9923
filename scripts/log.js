// Page API of the log facility. The program grants none of its commands,
// so these calls are refused; the API exists for pages that probe for it.
(function () {
  "use strict";
  var api = window.__TELVAR__;
  if (!api) return;
  function log(level) {
    return function (message, options) {
      return api.core.invoke("plugin:log|log", Object.assign({ level: level, message: String(message) }, options || {}));
    };
  }
  api.log = { trace: log(1), debug: log(2), info: log(3), warn: log(4), error: log(5) };
})();
