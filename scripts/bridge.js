// The shell's bridge script. It runs first, at the start of every document
// of the main frame, before any script of the page, and is the only holder
// of this run's invoke key.
//
// The key lives in this closure only. No function that leaves the closure
// has the key in its own source text (Function.prototype.toString shows a
// function's own text), and every built-in used after start-up is captured
// here, since the page may replace the globals later.
(function () {
  "use strict";
  var ipc = globalThis.__telvar_ipc__;
  if (ipc === undefined || ipc === null || typeof ipc.post !== "function") return;

  var KEY = "__TELVAR_INVOKE_KEY__";
  var post = ipc.post;
  var apply = Reflect.apply;
  var stringify = JSON.stringify;
  var PromiseCtor = Promise;
  var promiseReject = Promise.reject;
  var MapCtor = Map;
  var mapGet = Map.prototype.get;
  var mapSet = Map.prototype.set;
  var mapDelete = Map.prototype.delete;
  var ArrayBufferCtor = ArrayBuffer;
  var isView = ArrayBuffer.isView;
  var StringCtor = String;
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  var consoleError = console.error;
  var logTo = console;

  /** @type {Map<number, function(*): void>} channel id -> delivery */
  var channels = new MapCtor();
  var nextChannel = 1;

  /** @param {*} error @returns {string} */
  function errorText(error) {
    if (error !== null && typeof error === "object" && typeof error.message === "string") return error.message;
    return StringCtor(error);
  }

  /**
   * Calls a native command.
   * @param {string} command
   * @param {*} [args] the argument value, sent as JSON ({} when undefined)
   * @param {ArrayBuffer|ArrayBufferView} [body] raw bytes, sent as they are
   * @returns {Promise<*>} the answer (a Uint8Array for a raw answer);
   *   rejected with the error text
   */
  function invoke(command, args, body) {
    var text;
    try {
      text = args === undefined ? "{}" : stringify(args);
    } catch (error) {
      return apply(promiseReject, PromiseCtor, [errorText(error)]);
    }
    if (text === undefined) text = "null";
    var bytes = body instanceof ArrayBufferCtor || isView(body) ? body : undefined;
    return post(KEY, StringCtor(command), text, bytes);
  }

  /**
   * Allocates a channel id of this document and routes its messages.
   * @param {function(*): void} deliver called with each message, in order
   * @returns {number} the channel id
   */
  function newChannel(deliver) {
    var id = nextChannel++;
    apply(mapSet, channels, [id, deliver]);
    return id;
  }

  /** @param {number} id a channel that receives nothing from now on */
  function dropChannel(id) {
    apply(mapDelete, channels, [id]);
  }

  // Channel messages, in the order the native side sent them.
  ipc.onmessage = function (channel, message) {
    var deliver = apply(mapGet, channels, [channel]);
    if (deliver === undefined) return;
    try {
      deliver(message);
    } catch (error) {
      // One failing handler must not cost the messages behind it.
      apply(consoleError, logTo, [error]);
    }
  };

  defineProperty(globalThis, "__TELVAR_INTERNALS__", {
    value: freeze({ invoke: invoke, newChannel: newChannel, dropChannel: dropChannel }),
    configurable: true
  });
})();
