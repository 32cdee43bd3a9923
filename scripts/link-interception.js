// Links meant to open elsewhere (target "_blank", or a click with Ctrl or
// Shift held) to a web, mail or telephone address go to the desktop's
// handler instead of this web view. Injected by the opener facility at the
// start of every document; what it uses later is captured here, since the
// page may replace the globals.
(function () {
  "use strict";
  var internals = globalThis.__TELVAR_INTERNALS__;
  if (!internals) return;
  var invoke = internals.invoke;
  var apply = Reflect.apply;
  var promiseThen = Promise.prototype.then;
  var composedPath = Event.prototype.composedPath;
  var preventDefault = Event.prototype.preventDefault;
  var toUpperCase = String.prototype.toUpperCase;
  var URLCtor = URL;
  var StringCtor = String;
  var addEventListener = EventTarget.prototype.addEventListener;
  var SCHEMES = Object.create(null);
  SCHEMES["http:"] = SCHEMES["https:"] = SCHEMES["mailto:"] = SCHEMES["tel:"] = true;

  function ignore() {}

  /** @param {MouseEvent} event @returns {?HTMLAnchorElement} the first link on the composed path */
  function linkOf(event) {
    var path = apply(composedPath, event, []);
    for (var i = 0; i < path.length; i++) {
      var name = path[i] && path[i].nodeName;
      if (typeof name === "string" && apply(toUpperCase, name, []) === "A") return path[i];
    }
    return null;
  }

  apply(addEventListener, window, ["click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var link = linkOf(event);
    if (!link) return;
    var href = StringCtor(link.href || "");
    if (!href) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try {
      url = new URLCtor(href);
    } catch (error) {
      return;
    }
    if (SCHEMES[url.protocol] !== true) return;
    apply(preventDefault, event, []);
    apply(promiseThen, invoke("plugin:opener|open_url", { url: url.href }), [ignore, ignore]);
  }, false]);
})();
