// The command menu (Ctrl+K): type to find a view, a folder or an action;
// Enter runs the first match, Escape closes.
import { el } from "./dom.js";
import { store, setCurrentFolder } from "./state.js";

function entries(routes, go, developer) {
  const out = [];
  for (const { view } of routes.values())
    if (view.place === "main" || (developer.on && view.place === "developer"))
      out.push({ label: `Go to ${view.title}`, run: () => go(view.id) });
  out.push({ label: "New conversation", run: () => go("conversation") && store.set("newConversation", Date.now()) });
  for (const folder of store.get("folders")) out.push({ label: `Use folder ${folder.name}`, run: () => setCurrentFolder(folder.id) });
  for (const session of store.get("sessions") || [])
    out.push({ label: `Open session ${session.title}`, run: () => go("conversation") && store.set("openSession", session.key) });
  return out;
}

export function commandMenu({ routes, go, developer }) {
  const input = el("input", { className: "cmd-input", placeholder: "Search views, folders, sessions and actions", ariaLabel: "Search and commands" });
  const list = el("ul", { className: "cmd-list" });
  const node = el("div", { className: "cmd-menu", hidden: true }, el("div", { className: "cmd-box" }, input, list));
  let matches = [];

  const close = () => (node.hidden = true);
  const pick = (entry) => {
    close();
    entry.run();
  };
  const draw = () => {
    const words = input.value.toLowerCase().split(/\s+/).filter(Boolean);
    matches = entries(routes, go, developer).filter((entry) => words.every((word) => entry.label.toLowerCase().includes(word)));
    list.replaceChildren(...matches.map((entry) => {
      const button = el("button", { className: "cmd-item", textContent: entry.label });
      button.addEventListener("click", () => pick(entry));
      return el("li", {}, button);
    }));
  };
  input.addEventListener("input", draw);
  input.addEventListener("keydown", (event) => {
    if (event.key === "Escape") close();
    else if (event.key === "Enter" && matches.length) pick(matches[0]);
  });
  node.addEventListener("click", (event) => event.target === node && close());

  return {
    node,
    open() {
      node.hidden = false;
      input.value = "";
      draw();
      input.focus();
    },
  };
}
