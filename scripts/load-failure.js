// The failed-load page's own script: the Retry button and the countdown to
// the program's next try (the program itself loads the service again).
(function () {
  "use strict";
  var next = document.getElementById("next");
  var button = document.getElementById("retry");
  if (button) button.addEventListener("click", function () {
    button.disabled = true;
    if (next) next.textContent = "Trying again\u2026";
    location.reload();
  });
  if (!next) return;
  var left = Number(next.getAttribute("data-seconds")) || 0;
  function show() {
    next.textContent = left > 0 ? "Trying again in " + left + " s" : "Trying again\u2026";
  }
  show();
  var timer = setInterval(function () {
    left -= 1;
    show();
    if (left <= 0) clearInterval(timer);
  }, 1000);
})();
