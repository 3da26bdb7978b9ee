// Files of the current folder: the tree, the editor, and a terminal for one
// command at a time. The tree follows changes made by saves, commands and
// agent turns.
import { addStylesheet, attempt, el, icon } from "../dom.js";
import { ask } from "../confirm.js";
import { createEditor } from "../editor.js";
import { filesChanged } from "../state.js";
import { terminal } from "../terminal.js";

function mount(root, app) {
  addStylesheet("/assets/workspace.css");
  const { store } = app;
  const title = el("span", { className: "ws-folder-name" });
  const forget = el("button", { className: "ws-forget", textContent: "Forget this folder", disabled: true });
  const crumbs = el("div", { className: "ws-crumbs" });
  const tree = el("ul", { className: "ws-tree" });
  const state = { dir: "" };
  const editor = createEditor(app);
  const folder = () => store.get("folders").find((f) => f.id === store.get("currentFolder")) || null;

  async function listDir(dir) {
    const current = folder();
    state.dir = dir;
    crumbs.textContent = current ? `${current.name}/${dir}` : "";
    if (!current) return tree.replaceChildren(el("li", { className: "ws-empty", textContent: "Add a folder to see its files." }));
    // A folder has come: the note that there is none goes now, not once its listing arrives.
    tree.querySelector(".ws-empty")?.remove();
    const entries = await attempt(app, () => app.invoke("fs_tree", { folderId: current.id, path: dir }));
    if (!entries || folder() !== current || state.dir !== dir) return;
    const items = entries.map((entry) => {
      const link = el("button", { className: "ws-link" }, icon(entry.dir ? "folder" : "file", "ws-icon"), entry.dir ? `${entry.name}/` : entry.name);
      link.dataset.path = entry.path;
      link.addEventListener("click", () => (entry.dir ? listDir(entry.path) : editor.open(current.id, entry.path)));
      return el("li", {}, link, entry.dir ? "" : el("span", { className: "ws-size", textContent: ` ${entry.size} B` }));
    });
    if (dir) {
      const up = el("button", { className: "ws-link" }, icon("up", "ws-icon"), "../");
      up.addEventListener("click", () => listDir(dir.split("/").slice(0, -1).join("/")));
      items.unshift(el("li", {}, up));
    }
    tree.replaceChildren(...items);
  }

  function followFolder() {
    const current = folder();
    title.textContent = current ? current.path : "No folder";
    forget.disabled = !current;
    listDir("");
  }

  forget.addEventListener("click", async () => {
    const current = folder();
    if (!current) return;
    if (editor.folderId() === current.id && !(await editor.mayDiscard())) return;
    if (!(await ask(`Forget ${current.name}? Its files stay on disk; it leaves your list.`, "Forget Folder", "Keep It"))) return;
    if (await attempt(app, () => app.invoke("folder_forget", { folderId: current.id })) === undefined) return;
    if (editor.folderId() === current.id) editor.close();
    app.status(`${current.name} is no longer in your list.`);
  });

  // A file named elsewhere (a diff's Open button).
  store.subscribe("openFile", ({ folderId, path }) => editor.open(folderId, path));
  store.subscribe("currentFolder", followFolder);
  store.subscribe("folders", followFolder);
  store.subscribe("filesChanged", (change) => {
    if (change && folder() && change.folderId === folder().id) listDir(state.dir);
    if (change && change.folderId === editor.folderId()) editor.followDisk();
  });

  const term = terminal(app, { folder, onExit: (folderId) => filesChanged(folderId) });
  root.append(
    el("div", { className: "ws-bar" }, title, forget),
    el("div", { className: "ws-columns" }, el("div", { className: "ws-files" }, crumbs, tree), editor.node),
    term,
  );
  followFolder();
}

export default { id: "files", title: "Files", place: "main", mount };
