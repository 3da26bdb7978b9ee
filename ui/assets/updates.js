// The update banner: while the program has an updater, it asks about once an
// hour whether a newer version is offered, and shows its notes with an
// Install button. Installing ends this program and starts the new version.
import { invoke } from "./core.js";
import { el } from "./dom.js";
import { errorText } from "./errors.js";
import { store } from "./state.js";

const CHECK_EVERY_MS = 60 * 60 * 1000;

export function updateBanner() {
  const heading = el("strong", { className: "update-heading" });
  const notes = el("p", { className: "update-notes" });
  const problem = el("p", { className: "update-problem", role: "alert", hidden: true });
  const install = el("button", { className: "primary", textContent: "Install and restart" });
  const later = el("button", { textContent: "Later" });
  const node = el("aside", { className: "update-banner", hidden: true },
    el("div", { className: "update-text" }, heading, notes, problem), el("div", { className: "update-actions" }, install, later));
  node.setAttribute("aria-label", "Update");
  let timer = null;
  let offered = null;
  let dismissed = null; // the version the person put off until the next start

  function show(answer) {
    if (!answer.available || answer.version === dismissed) {
      node.hidden = true;
      return;
    }
    offered = answer.version;
    heading.textContent = `Vorn ${answer.version} is available`;
    notes.textContent = answer.notes || "";
    notes.hidden = !answer.notes;
    node.hidden = false;
  }

  async function check() {
    try {
      show(await invoke("update_check"));
    } catch {
      // A failed check says nothing: the next one may work, and nothing waits for it.
    }
  }

  install.addEventListener("click", async () => {
    install.disabled = later.disabled = true;
    install.textContent = "Installing…";
    problem.hidden = true;
    try {
      // Answers null when nothing is offered any more; a good install never answers.
      await invoke("update_install");
      node.hidden = true;
    } catch (error) {
      problem.textContent = errorText(error);
      problem.hidden = false;
    } finally {
      install.disabled = later.disabled = false;
      install.textContent = "Install and restart";
    }
  });
  later.addEventListener("click", () => {
    dismissed = offered;
    node.hidden = true;
  });

  store.subscribe("appState", (state) => {
    const on = !!(state && state.updater);
    if (on && !timer) {
      check();
      timer = setInterval(check, CHECK_EVERY_MS);
    } else if (!on && timer) {
      clearInterval(timer);
      timer = null;
      node.hidden = true;
    }
  });
  return node;
}
