// The pages' Notification interface, replaced so that every notification
// becomes a desktop notification. Injected by the notification facility at
// the start of every document, before any script of the page and before the
// page API takes the bridge's internals away; everything it uses later is
// captured here, since the page may replace the globals.
(function () {
  "use strict";
  var internals = globalThis.__TELVAR_INTERNALS__;
  if (!internals) return;
  var invoke = internals.invoke;
  var apply = Reflect.apply;
  var promiseThen = Promise.prototype.then;
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  var isFrozen = Object.isFrozen;
  var keys = Object.keys;
  var ErrorCtor = Error;
  // Replaced when the program registers the facility; false on this platform.
  var IS_WINDOWS = __TELVAR_IS_WINDOWS__;

  function then(promise, done, failed) { return apply(promiseThen, promise, [done, failed]); }
  function ignore() {}

  var permission = "default";
  var writing = false;

  function setPermission(value) {
    writing = true;
    try {
      Notification.permission = value;
    } finally {
      writing = false;
    }
  }

  /**
   * Shows a desktop notification. Returns at once; the answer is not awaited
   * and a refusal is not reported to the page.
   * @constructor
   * @param {string} [title]
   * @param {Object} [options] body, icon, sound, ...; receives `title` and is frozen
   */
  function Notification(title, options) {
    if (options === undefined || options === null || typeof options !== "object") options = {};
    // A frozen record (one the page passes a second time) cannot take the
    // new title: it is copied instead of failing the constructor.
    if (isFrozen(options)) {
      var copy = {};
      var names = keys(options);
      for (var i = 0; i < names.length; i++) copy[names[i]] = options[names[i]];
      options = copy;
    }
    options.title = title;
    freeze(options);
    then(invoke("plugin:notification|notify", { options: options }), ignore, ignore);
  }

  defineProperty(Notification, "permission", {
    enumerable: true,
    configurable: false,
    get: function () { return permission; },
    set: function (value) {
      if (!writing) throw new ErrorCtor("Readonly property");
      permission = value;
    }
  });

  /** @returns {Promise<string>} "granted", "denied", "prompt" or "prompt-with-rationale" */
  Notification.requestPermission = function () {
    return then(invoke("plugin:notification|request_permission", {}), function (answer) {
      setPermission(answer === "prompt" || answer === "prompt-with-rationale" ? "default" : answer);
      return answer;
    });
  };

  function startUpCheck() {
    if (permission !== "default") return;
    then(invoke("plugin:notification|is_permission_granted", {}), function (granted) {
      if (permission !== "default") return;
      setPermission(granted === true ? "granted" : granted === false ? "denied" : "default");
    }, ignore);
  }

  defineProperty(globalThis, "Notification", { value: Notification, writable: true, configurable: true });
  // The check runs at once here; Windows builds wait for the parsed document.
  if (IS_WINDOWS) globalThis.addEventListener("DOMContentLoaded", startUpCheck);
  else startUpCheck();
})();
