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

  var newChannel = internals.newChannel;
  var dropChannel = internals.dropChannel;
  var construct = Reflect.construct;
  var EventTargetCtor = EventTarget;
  var addListener = EventTarget.prototype.addEventListener;
  var removeListener = EventTarget.prototype.removeEventListener;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var EventCtor = Event;
  var TypeErrorCtor = TypeError;
  var StringCtor = String;
  var WeakMapCtor = WeakMap;
  var weakGet = WeakMap.prototype.get;
  var weakSet = WeakMap.prototype.set;
  var objectCreate = Object.create;
  var CHANNEL_PREFIX = "__CHANNEL__:";

  /** @type {WeakMap<Object, Object>} notification -> its state */
  var states = new WeakMapCtor();
  function stateOf(object) {
    var state = apply(weakGet, states, [object]);
    if (state === undefined) throw new TypeErrorCtor("Illegal invocation");
    return state;
  }

  function fire(notification, state, type) {
    if (type === "close") {
      if (state.closed) return;
      state.closed = true;
      dropChannel(state.channel);
    }
    apply(dispatch, notification, [new EventCtor(type)]);
  }

  // The program's messages for one notification: "show" (with the id that
  // closes it), "click", "close" and "error".
  function deliver(notification, state, message) {
    if (message === null || typeof message !== "object") return;
    var type = message.event;
    if (type === "show") {
      state.id = message.id;
      if (state.closing) then(invoke("plugin:notification|close", { id: state.id }), ignore, ignore);
      fire(notification, state, "show");
    } else if (type === "click") {
      fire(notification, state, "click");
    } else if (type === "close" || type === "error") {
      if (type === "error") fire(notification, state, "error");
      fire(notification, state, "close");
    }
  }

  function text(value) { return value === undefined || value === null ? "" : StringCtor(value); }

  /**
   * Shows a desktop notification. Returns at once; the answer is not awaited
   * and a refusal is not reported to the page. The object raises "show",
   * "click", "close" and "error" (addEventListener and the on* handlers).
   * @constructor
   * @param {string} [title]
   * @param {Object} [options] body, icon, tag, data, sound, ...; receives `title` and is frozen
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
    var self = construct(EventTargetCtor, [], new.target || Notification);
    var state = {
      title: text(title), body: text(options.body), tag: text(options.tag), icon: text(options.icon),
      data: options.data === undefined ? null : options.data,
      id: null, closing: false, closed: false, handlers: objectCreate(null), channel: 0
    };
    apply(weakSet, states, [self, state]);
    state.channel = newChannel(function (message) { deliver(self, state, message); });
    then(invoke("plugin:notification|notify", { options: options, onEvent: CHANNEL_PREFIX + state.channel }),
         ignore, function () { fire(self, state, "error"); fire(self, state, "close"); });
    return self;
  }

  Notification.prototype = objectCreate(EventTargetCtor.prototype);
  defineProperty(Notification.prototype, "constructor", { value: Notification, writable: true, configurable: true });

  ["title", "body", "tag", "icon", "data"].forEach(function (name) {
    defineProperty(Notification.prototype, name, {
      enumerable: true,
      configurable: true,
      get: function () { return stateOf(this)[name]; }
    });
  });

  ["click", "show", "close", "error"].forEach(function (type) {
    defineProperty(Notification.prototype, "on" + type, {
      enumerable: true,
      configurable: true,
      get: function () { var entry = stateOf(this).handlers[type]; return entry ? entry.handler : null; },
      set: function (handler) {
        var state = stateOf(this);
        var old = state.handlers[type];
        if (old) apply(removeListener, this, [type, old.listener]);
        state.handlers[type] = undefined;
        if (typeof handler !== "function") return;
        var target = this;
        // A listener of its own keeps the handler's place among the others.
        var entry = { handler: handler, listener: function (event) { return apply(handler, target, [event]); } };
        state.handlers[type] = entry;
        apply(addListener, this, [type, entry.listener]);
      }
    });
  });
  /** Closes the notification on the desktop; "close" follows. */
  Notification.prototype.close = function () {
    var state = stateOf(this);
    if (state.closed || state.closing) return;
    state.closing = true;
    if (state.id !== null) then(invoke("plugin:notification|close", { id: state.id }), ignore, ignore);
  };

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
