// Offline notice for the main frame: covers the page while the network is
// gone and reloads it once the network is back.
(function () {
  "use strict";
  var ID = "_tvoff";

  function create() {
    var el = document.createElement("div");
    el.id = ID;
    el.setAttribute("style", [
      "position:fixed;inset:0;z-index:2147483647",
      "background:#07090d;color:#e6edf3",
      "font-family:system-ui,sans-serif",
      "display:flex;flex-direction:column",
      "align-items:center;justify-content:center",
      "gap:16px;padding:2rem;text-align:center"
    ].join(";"));

    var icon = document.createElement("div");
    icon.setAttribute("style", "font-size:2.5rem");
    icon.textContent = "\u{1F4E1}";

    var title = document.createElement("div");
    title.setAttribute("style", "font-size:1.1rem;font-weight:700;letter-spacing:.05em");
    title.textContent = "NO CONNECTION";

    var text = document.createElement("div");
    text.setAttribute("style", "font-size:0.83rem;color:#8b9ab5;max-width:260px;line-height:1.5;margin-top:4px");
    text.textContent = "TELVAR cannot reach the server.";

    var button = document.createElement("button");
    button.setAttribute("style", "margin-top:12px;padding:9px 24px;background:#6366f1;color:#fff;border:none;" +
      "border-radius:8px;cursor:pointer;font-size:0.85rem;font-weight:600");
    button.setAttribute("onclick", "location.reload()");
    button.textContent = "TRY AGAIN";

    el.appendChild(icon);
    el.appendChild(title);
    el.appendChild(text);
    el.appendChild(button);
    return el;
  }

  function show() {
    var existing = document.getElementById(ID);
    if (existing) {
      existing.style.display = "flex";
      return;
    }
    var parent = document.body || document.documentElement;
    if (!parent) {
      // Nothing to attach to yet at the very start of a document.
      document.addEventListener("DOMContentLoaded", show, { once: true });
      return;
    }
    parent.appendChild(create());
  }

  function hide() {
    var existing = document.getElementById(ID);
    if (existing) existing.style.display = "none";
  }

  window.addEventListener("offline", show);
  window.addEventListener("online", function () {
    hide();
    setTimeout(function () { location.reload(); }, 400);
  });
  if (!navigator.onLine) {
    document.addEventListener("DOMContentLoaded", show);
  }
})();
