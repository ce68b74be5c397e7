// Inlined into index.html ahead of the start frame's markup: presses on the
// painted frame before the page's script runs are kept for it, as the entry
// keeps what comes after (interface/app/startFrame.tsx).
(function () {
  var early = [];
  function onClick(event) {
    var target = event.target;
    var button = target && target.closest ? target.closest("[data-welcome]") : null;
    if (button) early.push({ welcome: button.getAttribute("data-welcome") });
  }
  function onKey(event) {
    if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
    early.push({
      key: { key: event.key, code: event.code, ctrlKey: event.ctrlKey, metaKey: event.metaKey, shiftKey: event.shiftKey, bubbles: true, cancelable: true },
    });
  }
  document.addEventListener("click", onClick, true);
  window.addEventListener("keydown", onKey, true);
  window.__korvelEarlyInput = function () {
    document.removeEventListener("click", onClick, true);
    window.removeEventListener("keydown", onKey, true);
    window.__korvelEarlyInput = undefined;
    return early;
  };
})();
