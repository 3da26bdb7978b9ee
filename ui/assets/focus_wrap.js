// Tab past the page's last control (Shift+Tab before its first) comes round
// to its other end. The window has nothing but the page to take the focus,
// and GTK would otherwise leave it on nothing for one Tab stop.
const TABBABLE = "a[href], button, input, select, textarea, summary, iframe, [tabindex], [contenteditable='true']";

function tabbable(scope) {
  return [...scope.querySelectorAll(TABBABLE)].filter((node) => node.tabIndex >= 0 && !node.disabled && !node.closest("[inert]") &&
    node.checkVisibility({ checkVisibilityCSS: true, visibilityProperty: true }));
}

export function wrapTabFocus() {
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Tab" || event.defaultPrevented || event.ctrlKey || event.altKey || event.metaKey) return;
    // An open question keeps the focus to itself.
    const list = tabbable(document.querySelector("dialog[open]:modal") || document);
    if (!list.length) return;
    const at = document.activeElement;
    const to = !event.shiftKey && at === list.at(-1) ? list[0]
      : event.shiftKey && (at === list[0] || at === document.body) ? list.at(-1) : null;
    if (!to) return;
    event.preventDefault();
    to.focus();
  });
}
