// The Badging API of the web platform (navigator.setAppBadge and
// navigator.clearAppBadge) for the service's pages: the count goes to the
// program's launcher, as the unread count in the title does. Injected
// before the page's scripts; the built-ins it uses later are captured here.
(function () {
  "use strict";
  var internals = globalThis.__TELVAR_INTERNALS__;
  if (!internals || typeof Navigator !== "function") return;
  var invoke = internals.invoke;
  var apply = Reflect.apply;
  var promiseThen = Promise.prototype.then;
  var promiseReject = Promise.reject;
  var PromiseCtor = Promise;
  var TypeErrorCtor = TypeError;
  var NumberCtor = Number;
  var isFinite = Number.isFinite;
  var trunc = Math.trunc;
  var defineProperty = Object.defineProperty;
  // [EnforceRange] unsigned long long, as far as a count can go exactly.
  var MAX = 9007199254740991;

  function done() { return undefined; }
  function settle(promise) { return apply(promiseThen, promise, [done]); }
  function reject(error) { return apply(promiseReject, PromiseCtor, [error]); }

  var methods = {
    /**
     * Shows `contents` on the launcher; 0 clears it, no argument shows the
     * badge without a number (launchers here show no mark: it clears too).
     * @param {number} [contents]
     * @returns {Promise<void>} rejected with a TypeError for a value out of range
     */
    setAppBadge: function setAppBadge(contents) {
      var count = null;
      if (contents !== undefined) {
        var number;
        try {
          number = NumberCtor(contents);
        } catch (error) {
          return reject(error);
        }
        if (!isFinite(number)) return reject(new TypeErrorCtor("Value is not a finite number"));
        number = trunc(number);
        if (number < 0 || number > MAX) return reject(new TypeErrorCtor("Value is outside the 'unsigned long long' value range"));
        count = number;
      }
      return settle(invoke("plugin:unread-count|set_badge", { count: count }));
    },
    /** @returns {Promise<void>} */
    clearAppBadge: function clearAppBadge() {
      return settle(invoke("plugin:unread-count|clear_badge", {}));
    }
  };
  defineProperty(Navigator.prototype, "setAppBadge", {
    value: methods.setAppBadge, writable: true, enumerable: true, configurable: true
  });
  defineProperty(Navigator.prototype, "clearAppBadge", {
    value: methods.clearAppBadge, writable: true, enumerable: true, configurable: true
  });
})();
