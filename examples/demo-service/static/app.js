// The demo chat page. Every desktop facility is optional: in a plain browser
// (no window.__TELVAR__) each part of the side panel says "not available".
"use strict";

(function () {
  const api = window.__TELVAR__;
  const NOT_AVAILABLE = "not available";
  const $ = (id) => document.getElementById(id);

  // Looks up a function of the page API by its dotted path, with the object
  // that owns it, or returns null when any part is missing.
  function lookup(path) {
    let owner = null;
    let value = api;
    for (const key of path.split(".")) {
      if (value === null || typeof value !== "object") return null;
      owner = value;
      value = value[key];
    }
    return typeof value === "function" ? { owner, fn: value } : null;
  }

  function available(path) {
    return lookup(path) !== null;
  }

  class NotAvailable extends Error {
    constructor() {
      super(NOT_AVAILABLE);
    }
  }

  // Calls a page-API function; always gives a promise, never throws.
  function call(path, ...args) {
    const found = lookup(path);
    if (!found) return Promise.reject(new NotAvailable());
    try {
      return Promise.resolve(found.fn.apply(found.owner, args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  function errorText(err) {
    if (err instanceof NotAvailable) return NOT_AVAILABLE;
    if (typeof err === "string") return err;
    if (err && typeof err.message === "string") return err.message;
    try {
      return JSON.stringify(err);
    } catch (_) {
      return String(err);
    }
  }

  function setText(el, text, muted) {
    el.textContent = text;
    el.classList.toggle("muted", Boolean(muted));
  }

  function timeNow() {
    return new Date().toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  }

  // Event payloads arrive parsed; one that is still JSON text is parsed here.
  function decodePayload(payload) {
    if (typeof payload !== "string") return payload;
    try {
      return JSON.parse(payload);
    } catch (_) {
      return payload;
    }
  }

  function listen(name, handler) {
    return call("event.listen", name, handler);
  }

  // ---- Title bar ---------------------------------------------------------------

  function setUpTitleBar() {
    const buttons = [
      ["win-minimize", "window.minimize"],
      ["win-maximize", "window.toggleMaximize"],
      ["win-close", "window.close"],
    ];
    for (const [id, path] of buttons) {
      const button = $(id);
      if (!available(path)) {
        button.disabled = true;
        button.title = "Window control " + NOT_AVAILABLE + " outside the program";
        continue;
      }
      button.addEventListener("click", () => {
        call(path).catch((err) => console.warn(path, errorText(err)));
      });
    }

    // Dragging and double clicks on the title bar are the page API's: the
    // bar carries data-telvar-drag-region="deep".
  }

  // ---- Chat ------------------------------------------------------------------------

  const messages = [];

  function renderMessage(message) {
    const item = document.createElement("li");
    item.className = "message" + (message.own ? " own" : "");
    const meta = document.createElement("div");
    meta.className = "meta";
    const author = document.createElement("span");
    author.className = "author";
    author.textContent = message.author;
    const time = document.createElement("span");
    time.className = "time";
    time.textContent = message.time;
    meta.append(author, time);
    const text = document.createElement("div");
    text.className = "text";
    text.textContent = message.text;
    item.append(meta, text);
    return item;
  }

  function addMessage(author, text, own) {
    const message = { author, text, own, time: timeNow() };
    messages.push(message);
    const list = $("messages");
    list.append(renderMessage(message));
    list.scrollTop = list.scrollHeight;
  }

  function setUpChat() {
    addMessage("TELVAR demo", "Welcome! This page stands in for the hosted chat service. " +
      "What you write is echoed here and kept only in this page.", false);
    const form = $("composer");
    const input = $("message-input");
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      const text = input.value.trim();
      if (!text) return;
      addMessage("You", text, true);
      input.value = "";
      input.focus();
    });
    input.addEventListener("keydown", (event) => {
      if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
        event.preventDefault();
        form.requestSubmit();
      }
    });
  }

  // ---- Side panel ----------------------------------------------------------------

  function showVersion() {
    const el = $("app-version");
    call("app.getVersion")
      .then((version) => setText(el, String(version)))
      .catch((err) => setText(el, errorText(err), true));
  }

  function showNetworkState() {
    const el = $("net-state");
    const update = () => setText(el, navigator.onLine ? "online" : "offline", !navigator.onLine);
    update();
    window.addEventListener("online", update);
    window.addEventListener("offline", update);
  }

  function describeLinks(links) {
    if (links === null || links === undefined) return "none";
    if (Array.isArray(links)) return links.length ? links.join(", ") : "none";
    return String(links);
  }

  function showDeepLinks() {
    const current = $("deep-link-current");
    call("deepLink.getCurrent")
      .then((links) => setText(current, describeLinks(links), !links))
      .catch((err) => setText(current, errorText(err), true));

    const list = $("deep-link-events");
    listen("deep-link", (event) => {
      const links = decodePayload(event && event.payload);
      // The link is the current one now, as get_current answers.
      setText(current, describeLinks(links), !links);
      if (list.querySelector(".muted")) list.textContent = "";
      const item = document.createElement("li");
      item.textContent = timeNow() + "  " + describeLinks(links);
      list.append(item);
    }).catch((err) => {
      list.textContent = "";
      const item = document.createElement("li");
      setText(item, "events " + errorText(err), true);
      list.append(item);
    });
  }

  // Set before install_update; the program that starts after the update
  // finds it and says so (when the web view keeps local storage).
  const RESTART_NOTE = "telvar-demo-installed";

  function showUpdate(version) {
    $("update-text").textContent = "TELVAR " + version + " is available.";
    $("update-banner").hidden = false;
    setText($("update-status"), "version " + version + " is ready to install");
    $("update-download").hidden = !available("updater.check");
  }

  // The updater facility's step-by-step commands: a check of its own, then
  // a download whose Started, Progress and Finished events drive the bar.
  // It installs nothing; the banner's button installs and restarts.
  function downloadWithProgress() {
    const button = $("update-download");
    const bar = $("update-progress");
    const text = $("update-progress-text");
    button.disabled = true;
    bar.hidden = false;
    bar.removeAttribute("value");
    setText(text, "checking\u2026", true);
    let total = null;
    let received = 0;
    const onEvent = (event) => {
      if (event.event === "Started") {
        total = event.data.contentLength;
        if (total) bar.max = total;
      } else if (event.event === "Progress") {
        received += event.data.chunkLength;
        if (total) bar.value = received;
        setText(text, received + (total ? " of " + total : "") + " bytes received", true);
      } else if (event.event === "Finished") {
        setText(text, received + " bytes received, verifying the signature\u2026", true);
      }
    };
    call("updater.check")
      .then((update) => {
        if (!update) throw "the service offers no newer release now";
        return call("updater.download", update.rid, onEvent).then((bytesRid) => {
          bar.max = 1;
          bar.value = 1;
          setText(text, "version " + update.version + " downloaded and verified (" + received + " bytes)");
          call("core.invoke", "plugin:resources|close", { rid: bytesRid }).catch(() => {});
        });
      })
      .catch((err) => {
        bar.hidden = true;
        setText(text, "download failed: " + errorText(err));
      })
      .finally(() => { button.disabled = false; });
  }

  function setUpUpdates() {
    const status = $("update-status");
    let restarted = null;
    try {
      restarted = window.localStorage.getItem(RESTART_NOTE);
      window.localStorage.removeItem(RESTART_NOTE);
    } catch (_) {}
    call("core.invoke", "get_pending_update")
      .then((version) => {
        if (typeof version === "string" && version) showUpdate(version);
        else if (restarted) setText(status, "restarted after installing " + restarted);
        else setText(status, "no update pending", true);
      })
      .catch((err) => setText(status, errorText(err), true));

    listen("update-available", (event) => {
      const version = decodePayload(event && event.payload);
      if (typeof version === "string" && version) showUpdate(version);
    }).catch(() => {});

    $("update-download").addEventListener("click", downloadWithProgress);

    const button = $("update-install");
    const result = $("update-result");
    button.addEventListener("click", () => {
      button.disabled = true;
      setText(result, "downloading, verifying and installing\u2026 the program restarts when it is done", true);
      try {
        window.localStorage.setItem(RESTART_NOTE, $("update-text").textContent.split(" ")[1] || "the update");
      } catch (_) {}
      // On success the program restarts and this call never settles.
      call("core.invoke", "install_update")
        .then((answer) => {
          if (answer === null || answer === undefined) {
            setText(result, "no update is pending any more", true);
          }
        })
        .catch((err) => setText(result, "failed: " + errorText(err)))
        .finally(() => {
          try { window.localStorage.removeItem(RESTART_NOTE); } catch (_) {}
        });
    });
  }

  function setUpNotifications() {
    const button = $("notify-me");
    const status = $("notify-status");
    if (typeof window.Notification !== "function") {
      button.disabled = true;
      setText(status, "notifications " + NOT_AVAILABLE, true);
      return;
    }
    // The launcher's badge counts what came in while the window was away.
    if (typeof navigator.clearAppBadge === "function")
      window.addEventListener("focus", () => navigator.clearAppBadge().catch(() => {}));
    const permission = $("notify-permission");
    const showPermission = () => setText(permission, String(Notification.permission), true);
    showPermission();
    // The program answers its permission check shortly after the page loads.
    setTimeout(showPermission, 500);
    button.addEventListener("click", () => {
      let asked;
      try {
        asked = Promise.resolve(Notification.requestPermission());
      } catch (err) {
        asked = Promise.reject(err);
      }
      asked
        .then((permission) => {
          if (permission !== "granted") {
            setText(status, "permission: " + permission, true);
            showPermission();
            return;
          }
          // One conversation, one notification: the tag replaces the last one.
          const note = new Notification("TELVAR demo", {
            body: "This is how a new message is announced.", tag: "demo-conversation"
          });
          // Whether and how it shows is up to the desktop's notification server.
          setText(status, "handed to the desktop at " + timeNow(), true);
          note.onshow = () => setText(status, "shown at " + timeNow(), true);
          note.onclick = () => setText(status, "clicked at " + timeNow() + ": the window came forward", true);
          note.onclose = () => {
            if (!/^clicked/.test(status.textContent)) setText(status, "closed at " + timeNow(), true);
          };
          if (typeof navigator.setAppBadge === "function") navigator.setAppBadge(1).catch(() => {});
        })
        .catch((err) => setText(status, errorText(err), true));
    });
  }

  function setUpAutostart() {
    const box = $("autostart");
    const status = $("autostart-status");
    if (!available("core.invoke")) {
      setText(status, "starting at login " + NOT_AVAILABLE + " outside the program", true);
      return;
    }
    call("core.invoke", "plugin:autostart|is_enabled")
      .then((enabled) => {
        box.checked = enabled === true;
        box.disabled = false;
      })
      .catch((err) => setText(status, errorText(err), true));
    box.addEventListener("change", () => {
      box.disabled = true;
      call("core.invoke", box.checked ? "plugin:autostart|enable" : "plugin:autostart|disable")
        .then(() => setText(status, box.checked ? "TELVAR starts in the tray at your next login" : "off", true))
        .catch((err) => {
          box.checked = !box.checked;
          setText(status, errorText(err), true);
        })
        .finally(() => { box.disabled = false; });
    });
  }

  function setUpWindowState() {
    const button = $("save-window-state");
    const status = $("window-state-status");
    if (!available("windowState.saveWindowState")) {
      button.disabled = true;
      setText(status, "window state " + NOT_AVAILABLE, true);
      return;
    }
    button.addEventListener("click", () => {
      Promise.all([call("windowState.saveWindowState"), call("windowState.filename")])
        .then(([, name]) => setText(status, "written to " + name + " at " + timeNow(), true))
        .catch((err) => setText(status, "not saved: " + errorText(err), true));
    });
  }

  function setUpLinks() {
    const button = $("open-window");
    // In the program this becomes a request for the desktop's browser; in a
    // plain browser it opens a tab as usual.
    button.addEventListener("click", () => window.open("https://example.org", "_blank"));
  }

  function setUpQuit() {
    const button = $("quit-app");
    const status = $("quit-status");
    if (!available("core.invoke")) {
      button.disabled = true;
      setText(status, "quitting " + NOT_AVAILABLE + " outside the program", true);
      return;
    }
    button.addEventListener("click", () => {
      call("core.invoke", "quit_app").catch((err) => setText(status, errorText(err), true));
    });
  }

  function start() {
    document.documentElement.classList.toggle("in-program", Boolean(api));
    const steps = [setUpTitleBar, setUpChat, showVersion, showNetworkState, showDeepLinks,
      setUpUpdates, setUpNotifications, setUpAutostart, setUpWindowState, setUpLinks, setUpQuit];
    for (const step of steps) {
      try {
        step();
      } catch (err) {
        console.error("demo page:", step.name, errorText(err));
      }
    }
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
