// The command menu (Ctrl+K): a modal dialog. Type to find a view, a folder or
// an action; Up and Down move the selection, Enter runs the selected one, Tab
// stays inside, Escape closes and gives the focus back.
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
  const input = el("input", { className: "cmd-input", placeholder: "Search views, folders, sessions and actions", ariaLabel: "Search and commands",
    role: "combobox", ariaExpanded: "true", ariaAutoComplete: "list" });
  const list = el("ul", { className: "cmd-list", id: "cmd-list", role: "listbox", ariaLabel: "Matches" });
  input.setAttribute("aria-controls", "cmd-list");
  const box = el("div", { className: "cmd-box", role: "dialog", ariaModal: "true", ariaLabel: "Search and commands" }, input, list);
  const node = el("div", { className: "cmd-menu", hidden: true }, box);
  let matches = [];
  let selected = 0;
  let returnFocus = null;

  const close = () => {
    if (node.hidden) return;
    node.hidden = true;
    if (returnFocus && returnFocus.isConnected) returnFocus.focus();
    returnFocus = null;
  };
  const pick = (entry) => {
    returnFocus = null;
    close();
    entry.run();
  };
  const select = (index) => {
    if (!matches.length) return input.removeAttribute("aria-activedescendant");
    selected = (index + matches.length) % matches.length;
    const items = [...list.children];
    items.forEach((item, at) => item.setAttribute("aria-selected", at === selected ? "true" : "false"));
    input.setAttribute("aria-activedescendant", items[selected].id);
    items[selected].scrollIntoView({ block: "nearest" });
  };
  const draw = () => {
    const words = input.value.toLowerCase().split(/\s+/).filter(Boolean);
    matches = entries(routes, go, developer).filter((entry) => words.every((word) => entry.label.toLowerCase().includes(word)));
    list.replaceChildren(...matches.map((entry, index) => {
      const item = el("li", { className: "cmd-item", id: `cmd-item-${index}`, role: "option", textContent: entry.label });
      item.addEventListener("mousedown", (event) => event.preventDefault());
      item.addEventListener("click", () => pick(entry));
      return item;
    }));
    select(0);
  };
  input.addEventListener("input", draw);
  node.addEventListener("keydown", (event) => {
    if (event.key === "Escape") close();
    else if (event.key === "ArrowDown") select(selected + 1);
    else if (event.key === "ArrowUp") select(selected - 1);
    else if (event.key === "Home" && event.ctrlKey) select(0);
    else if (event.key === "End" && event.ctrlKey) select(matches.length - 1);
    else if (event.key === "Enter" && matches.length) pick(matches[selected]);
    // The list is reached with the arrows; Tab keeps the focus in the search field.
    else if (event.key === "Tab") input.focus();
    else return;
    event.preventDefault();
    event.stopPropagation();
  });
  // Focus that somehow leaves the open menu comes back to it.
  document.addEventListener("focusin", (event) => {
    if (!node.hidden && !node.contains(event.target)) input.focus();
  });
  node.addEventListener("click", (event) => event.target === node && close());

  return {
    node,
    open() {
      if (node.hidden) returnFocus = document.activeElement;
      node.hidden = false;
      input.value = "";
      draw();
      input.focus();
    },
  };
}
