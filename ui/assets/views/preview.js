// Preview: serve a working folder's built site on this computer and show it
// in a window of its own; the address can also go to the system browser.
import { field } from "../dom.js";

export default {
  id: "preview",
  title: "Preview",
  place: "main",
  mount(root, app) {
    const folderSelect = document.createElement("select");
    const subPath = Object.assign(document.createElement("input"), {
      placeholder: "empty: found by itself (dist, build…)",
      spellcheck: false,
      className: "wide",
    });
    const start = Object.assign(document.createElement("button"), { textContent: "Preview" });
    const stop = Object.assign(document.createElement("button"), { textContent: "Stop" });
    const publish = Object.assign(document.createElement("button"), { textContent: "Publish…", title: "Publish a built site as an app on Vorn" });
    publish.addEventListener("click", () => app.go("publish"));
    const address = Object.assign(document.createElement("a"), { href: "#", className: "preview-address" });
    const line = document.createElement("p");
    line.append("Serving at ", address);
    const controls = document.createElement("div");
    controls.className = "preview-controls";
    const buttons = document.createElement("div");
    buttons.className = "preview-buttons";
    start.className = "primary";
    const startWhy = Object.assign(document.createElement("span"), { className: "settings-note" });
    buttons.append(start, stop, publish, startWhy);
    controls.append(field("Folder", folderSelect), field("Site folder inside it (optional)", subPath), buttons);
    // Until a preview runs, why Stop can't be used and what will show here.
    const hint = Object.assign(document.createElement("p"), {
      className: "settings-note preview-hint",
      textContent: "No preview is running. Press Preview to serve the folder's built site on this computer: it opens in a window of its own, and its address shows here while it runs.",
    });
    root.append(controls, line, hint);
    // Every outcome is written under the controls that caused it.
    const say = (text, error = false) => app.status(text, { error, near: controls });
    const sayError = (e) => say(app.errorText(e), true);

    let folders = [];
    const current = () => folders.find((f) => f.id === folderSelect.value);

    function render() {
      const url = current() ? (app.store.get("previews") || {})[current().id] : undefined;
      start.disabled = !current();
      startWhy.textContent = current() ? "" : "Add a working folder to preview its site.";
      stop.disabled = !url;
      line.hidden = !url;
      hint.hidden = !!url;
      address.textContent = url || "";
    }

    function showFolders(list) {
      folders = Array.isArray(list) ? list : [];
      const chosen = folderSelect.value || app.store.get("currentFolder")?.id || app.store.get("currentFolder");
      folderSelect.replaceChildren(
        ...folders.map((f) => Object.assign(document.createElement("option"), { value: f.id, textContent: f.name, title: f.path })),
      );
      if (folders.some((f) => f.id === chosen)) folderSelect.value = chosen;
      render();
    }

    start.addEventListener("click", async () => {
      const folder = current();
      if (!folder) return;
      const args = { folderId: folder.id };
      if (subPath.value.trim()) args.path = subPath.value;
      say("Starting the preview…");
      try {
        await app.invoke("preview_start", args);
        say("Preview of " + folder.name + " is open in its own window.");
      } catch (error) {
        sayError(error);
      }
      render();
    });

    stop.addEventListener("click", async () => {
      const folder = current();
      if (!folder) return;
      try {
        await app.invoke("preview_stop", { folderId: folder.id });
        say("Preview stopped.");
      } catch (error) {
        sayError(error);
      }
      render();
    });

    address.addEventListener("click", (event) => {
      event.preventDefault();
      if (address.textContent) app.invoke("open_link", { url: address.textContent }).catch(sayError);
    });

    // An outcome was about the folder chosen before.
    folderSelect.addEventListener("change", () => {
      say("");
      render();
    });
    const listFolders = () =>
      app.invoke("folders_list").then(showFolders, sayError);
    const unsubscribe = app.store.subscribe ? app.store.subscribe("folders", showFolders) : null;
    // A preview started or stopped elsewhere (the conversation's head).
    const unfollowPreviews = app.store.subscribe ? app.store.subscribe("previews", render) : null;
    const known = app.store.get("folders");
    if (known) showFolders(known);
    else listFolders();
    // Without a shared folder list, the list is read again whenever it is opened.
    if (!unsubscribe) folderSelect.addEventListener("focus", listFolders);
    return () => {
      if (typeof unsubscribe === "function") unsubscribe();
      if (typeof unfollowPreviews === "function") unfollowPreviews();
    };
  },
};
