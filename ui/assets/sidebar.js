// The narrow sidebar: working folders (the current one marked), the sessions
// of that folder, and the views, with the developer switch at the bottom.
import { el } from "./dom.js";
import { errorText } from "./errors.js";
import { store, setCurrentFolder, invokeTracked } from "./state.js";

function folderList() {
  const list = el("ul", { className: "side-list side-folders" });
  const draw = () => {
    const current = store.get("currentFolder");
    list.replaceChildren(...store.get("folders").map((folder) => {
      const button = el("button", { className: "side-item", textContent: folder.name, title: folder.path });
      if (folder.id === current) button.setAttribute("aria-current", "true");
      button.addEventListener("click", () => setCurrentFolder(folder.id));
      return el("li", {}, button);
    }));
  };
  store.subscribe("folders", draw);
  store.subscribe("currentFolder", draw);
  draw();
  const add = el("button", { className: "side-add", textContent: "Add folder…" });
  // Why the chosen folder was refused, under the button; gone with the next choice.
  const refused = el("p", { className: "side-error", role: "alert", hidden: true });
  add.addEventListener("click", async () => {
    refused.hidden = true;
    try {
      const folder = await invokeTracked("folder_pick");
      if (folder) setCurrentFolder(folder.id);
    } catch (error) {
      refused.textContent = errorText(error);
      refused.hidden = false;
    }
  });
  return el("div", {}, el("h2", { className: "side-heading", textContent: "Folders" }), list, add, refused);
}

// Today's sessions by their time, older ones by their day.
function when(time) {
  const date = new Date(time);
  const today = date.toDateString() === new Date().toDateString();
  return today ? date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" }) : date.toLocaleDateString([], { day: "numeric", month: "short", year: "numeric" });
}

// Sessions are published under "sessions" by the conversation view:
// [{key, title, agent, time}], newest first.
function sessionList(go) {
  const list = el("ul", { className: "side-list side-sessions" });
  const draw = () => {
    const open = store.get("openSession");
    const sessions = store.get("sessions") || [];
    if (!sessions.length) return list.replaceChildren(el("li", { className: "side-empty", textContent: "No sessions yet" }));
    list.replaceChildren(...sessions.map((session) => {
      const button = el("button", { className: "side-item side-session", title: session.title },
        el("span", { className: "side-session-title", textContent: session.title }),
        el("span", { className: "side-session-meta", textContent: `${session.agent} · ${when(session.time)}` }));
      if (session.key === open) button.setAttribute("aria-current", "true");
      button.addEventListener("click", () => {
        go("conversation");
        store.set("openSession", session.key);
      });
      return el("li", {}, button);
    }));
  };
  store.subscribe("sessions", draw);
  store.subscribe("openSession", draw);
  draw();
  return el("div", { className: "side-sessions-box" }, el("h2", { className: "side-heading", textContent: "Sessions" }), list);
}

function viewList(routes, go, developer) {
  const list = el("ul", { className: "side-list side-views" });
  const draw = () => {
    const shown = [...routes.values()].filter(({ view }) => view.place === "main" || (developer.on && view.place === "developer"));
    const current = store.get("route");
    list.replaceChildren(...shown.map(({ view }) => {
      const button = el("button", { className: `side-item${view.place === "developer" ? " side-developer" : ""}`, textContent: view.title });
      button.dataset.route = view.id;
      if (view.id === current) button.setAttribute("aria-current", "page");
      button.addEventListener("click", () => go(view.id));
      return el("li", {}, button);
    }));
  };
  store.subscribe("route", draw);
  store.subscribe("developer", draw);
  return list;
}

// The first Tab stop: past the sidebar to the shown view's heading.
function skipLink() {
  const link = el("a", { className: "skip-link", href: "#", textContent: "Skip to the view" });
  link.addEventListener("click", (event) => {
    event.preventDefault();
    const title = [...document.querySelectorAll(".view")].find((view) => !view.hidden)?.querySelector(".view-title");
    if (!title) return;
    title.tabIndex = -1;
    title.focus();
  });
  return link;
}

export function sidebar({ routes, go, developer, setDeveloper }) {
  const toggle = el("input", { type: "checkbox", checked: developer.on, className: "side-developer-switch" });
  toggle.addEventListener("change", () => setDeveloper(toggle.checked));
  return el("nav", { className: "sidebar", ariaLabel: "Folders, sessions and views" },
    skipLink(),
    el("div", { className: "side-brand", textContent: "Vorn" }),
    folderList(),
    sessionList(go),
    el("h2", { className: "side-heading", textContent: "Views" }),
    viewList(routes, go, developer),
    el("label", { className: "side-switch" }, toggle, " Developer views"));
}
