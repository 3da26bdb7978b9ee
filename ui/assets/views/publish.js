// Publish: send a working folder's built site to Vorn as an app, and see or
// delete the apps already published.
import { attempt, el } from "../dom.js";
import { ask } from "../confirm.js";

const VISIBILITY = [
  ["private", "Private: only you"],
  ["invite", "Invite only"],
  ["public", "Public: anyone with the address"],
];
const NAME_RULE = /^(?=.{1,40}$)[a-z0-9]+(-[a-z0-9]+)*$/;

function field(label, control, note) {
  return el("label", { className: "settings-row" }, el("span", { className: "settings-label", textContent: label }), control,
    note ? el("span", { className: "settings-note", textContent: note }) : "");
}

function when(seconds) {
  if (typeof seconds !== "number") return "";
  // The server's unit is not fixed: a number this large is milliseconds.
  const date = new Date(seconds > 1e11 ? seconds : seconds * 1000);
  return `published ${date.toLocaleDateString([], { day: "numeric", month: "short", year: "numeric" })} ${date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" })}`;
}

function mount(root, app) {
  const { store } = app;
  const openLink = (url) => app.invoke("open_link", { url }).catch((e) => app.status(app.errorText(e), { error: true }));
  const addressLink = (url) => {
    const link = el("a", { href: "#", textContent: url });
    link.addEventListener("click", (event) => {
      event.preventDefault();
      openLink(url);
    });
    return link;
  };

  const folderSelect = el("select");
  const subPath = el("input", { className: "wide", placeholder: "empty: found by itself (dist, build…)", spellcheck: false });
  const name = el("input", { placeholder: "my-site", spellcheck: false, maxLength: 40 });
  const visibility = el("select", {}, ...VISIBILITY.map(([value, text]) => el("option", { value, textContent: text })));
  const assistant = el("input", { placeholder: "optional", spellcheck: false });
  const send = el("button", { className: "ask-yes", textContent: "Publish" });
  const sendWhy = el("span", { className: "settings-note publish-why" });
  const result = el("div", { className: "publish-result", hidden: true });
  const form = el("form", { className: "publish-form" },
    field("Folder", folderSelect),
    field("Site folder", subPath),
    field("App name", name, "lowercase letters, numbers and single dashes"),
    field("Who can open it", visibility),
    field("Assistant", assistant),
    el("div", { className: "settings-row publish-send" }, send, sendWhy),
    result);

  const appsNote = el("p", { className: "settings-note" });
  const apps = el("ul", { className: "publish-apps" });

  root.append(form, el("h2", { className: "publish-heading", textContent: "Your published apps" }), appsNote, apps);

  let unavailable = null;
  const folder = () => (store.get("folders") || []).find((f) => f.id === folderSelect.value) || null;

  let publishing = false;
  // Why Publish can't be used now, or "" when it can.
  function blocker() {
    if (publishing) return "";
    if (store.get("appState")?.signed_in === false) return "Sign in to Vorn to publish.";
    if (unavailable) return unavailable;
    if (!folder()) return "Add a working folder to publish its site.";
    if (!name.value) return "Type the app's name to publish.";
    if (!NAME_RULE.test(name.value)) return "The app's name takes lowercase letters, numbers and single dashes, up to 40.";
    return "";
  }
  function render() {
    const reason = blocker();
    send.disabled = publishing || !!reason;
    sendWhy.textContent = reason;
  }

  function showFolders() {
    const list = store.get("folders") || [];
    const chosen = folderSelect.value || store.get("currentFolder");
    folderSelect.replaceChildren(...list.map((f) => el("option", { value: f.id, textContent: f.name, title: f.path })));
    if (list.some((f) => f.id === chosen)) folderSelect.value = chosen;
    render();
  }

  async function listApps() {
    appsNote.textContent = "Loading…";
    let entries;
    try {
      entries = await app.invoke("apps_list", {});
    } catch (error) {
      appsNote.textContent = app.errorText(error);
      apps.replaceChildren();
      return;
    }
    appsNote.textContent = entries.length ? "" : "Nothing published yet.";
    apps.replaceChildren(...entries.map((entry) => {
      const remove = el("button", { textContent: "Delete", type: "button" });
      remove.addEventListener("click", async () => {
        if (!(await ask(`Delete ${entry.name}? Its address stops working for everyone.`, "Delete App", "Keep It"))) return;
        remove.disabled = true;
        if (await attempt(app, () => app.invoke("app_delete", { id: entry.id }), apps) === undefined) {
          remove.disabled = false;
          return;
        }
        app.status(`${entry.name} is deleted.`, { near: apps });
        listApps();
      });
      const meta = [entry.visibility, when(entry.deployed_at)].filter(Boolean).join(" · ");
      // Name and address on one line, who can open it and when under them, Delete at the right.
      return el("li", { className: "publish-app" },
        el("div", { className: "publish-app-text" },
          el("div", { className: "publish-app-head" }, el("strong", { textContent: entry.name }), addressLink(entry.url)),
          el("span", { className: "settings-note publish-app-meta", textContent: meta })),
        remove);
    }));
  }

  async function checkAvailable() {
    try {
      unavailable = await app.invoke("publish_unavailable", {});
    } catch {
      unavailable = null;
    }
    render();
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const current = folder();
    if (!current || send.disabled) return;
    const args = { folder_id: current.id, app: name.value, visibility: visibility.value };
    if (subPath.value.trim()) args.path = subPath.value;
    if (assistant.value.trim()) args.assistant = assistant.value.trim();
    publishing = true;
    render();
    result.hidden = true;
    app.status(`Publishing ${current.name}…`, { near: send.parentNode });
    try {
      const done = await app.invoke("publish", { args });
      const left = done.skipped ? `, ${done.skipped} left out (hidden files, links, keys)` : "";
      result.replaceChildren(
        el("p", {}, el("strong", { textContent: done.app }), " is published at ", addressLink(done.url)),
        el("p", { className: "settings-note", textContent: `${done.files} file${done.files === 1 ? "" : "s"} sent${left}.` }));
      result.hidden = false;
      app.status("");
      listApps();
    } catch (error) {
      app.status(app.errorText(error), { error: true, near: send.parentNode });
    }
    publishing = false;
    render();
  });
  name.addEventListener("input", render);
  folderSelect.addEventListener("change", render);

  store.subscribe("folders", showFolders);
  // The conversation's Publish button names the folder to publish.
  store.subscribe("publishFolder", (id) => {
    if ((store.get("folders") || []).some((f) => f.id === id)) folderSelect.value = id;
    render();
  });
  store.subscribe("currentFolder", (id) => {
    if (id && store.get("folders").some((f) => f.id === id)) folderSelect.value = id;
    render();
  });
  // Asked of the server when the view is shown, and again when the sign-in changes while it is.
  const askServer = () => {
    if (store.get("route") !== "publish") return;
    checkAvailable();
    listApps();
  };
  store.subscribe("route", askServer);
  store.subscribe("appState", () => {
    render();
    askServer();
  });
  showFolders();
}

export default { id: "publish", title: "Publish", place: "main", mount };
