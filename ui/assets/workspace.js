// Working folders: the list, one folder's files, a file's view and editor,
// and a terminal for one command at a time.
import { invoke } from "./core.js";
import { listen } from "./event.js";
import { addStylesheet, el, errorText, statusLine } from "./dom.js";

const CHANGED_ON_DISK = "changed on disk since you opened it";

export async function workspacePanel(box) {
  addStylesheet("/assets/workspace.css");
  const status = el("p", { className: "ws-status" });
  const folderList = el("ul", { className: "ws-folders" });
  const crumbs = el("div", { className: "ws-crumbs" });
  const tree = el("ul", { className: "ws-tree" });
  const fileName = el("div", { className: "ws-file" });
  const editor = el("textarea", { className: "ws-editor", spellcheck: false, disabled: true });
  const save = el("button", { textContent: "Save", disabled: true });
  const reload = el("button", { textContent: "Reload", disabled: true });
  const command = el("input", { className: "ws-command", placeholder: "a command to run in this folder" });
  const run = el("button", { textContent: "Run", disabled: true });
  const stop = el("button", { textContent: "Stop", disabled: true });
  const output = el("pre", { className: "ws-output" });

  const state = { folder: null, dir: "", file: null, term: null, starting: false };
  // Output can arrive before terminal_run has answered with the id.
  const early = new Map();
  const { show, attempt } = statusLine(status);

  async function loadFolders() {
    const folders = (await attempt(() => invoke("folders_list"))) || [];
    folderList.replaceChildren(
      ...folders.map((folder) => {
        const open = el("button", { className: "ws-link", textContent: folder.name, title: folder.path });
        open.addEventListener("click", () => openFolder(folder));
        const forget = el("button", { textContent: "Forget" });
        forget.addEventListener("click", async () => {
          await attempt(() => invoke("folder_forget", { folderId: folder.id }));
          if (state.folder && state.folder.id === folder.id) openFolder(null);
          loadFolders();
        });
        return el("li", {}, open, " ", forget);
      }),
    );
  }

  function openFolder(folder) {
    state.folder = folder;
    run.disabled = !folder;
    openFile(null);
    listDir("");
  }

  async function listDir(dir) {
    state.dir = dir;
    crumbs.textContent = state.folder ? `${state.folder.name}/${dir}` : "";
    tree.replaceChildren();
    if (!state.folder) return;
    const entries = await attempt(() => invoke("fs_tree", { folderId: state.folder.id, path: dir }));
    if (!entries) return;
    const items = entries.map((entry) => {
      const link = el("button", { className: "ws-link", textContent: entry.dir ? `${entry.name}/` : entry.name });
      link.addEventListener("click", () => (entry.dir ? listDir(entry.path) : openFile(entry.path)));
      return el("li", {}, link, entry.dir ? "" : el("span", { className: "ws-size", textContent: ` ${entry.size} B` }));
    });
    if (dir) {
      const up = el("button", { className: "ws-link", textContent: "../" });
      up.addEventListener("click", () => listDir(dir.split("/").slice(0, -1).join("/")));
      items.unshift(el("li", {}, up));
    }
    tree.replaceChildren(...items);
  }

  async function openFile(path) {
    state.file = null;
    editor.value = "";
    editor.disabled = save.disabled = reload.disabled = true;
    fileName.textContent = "";
    if (!path || !state.folder) return;
    const view = await attempt(() => invoke("fs_read", { folderId: state.folder.id, path }));
    if (!view) return;
    state.file = view;
    reload.disabled = false;
    const editable = !view.binary && !view.truncated;
    fileName.textContent = `${view.path} (${view.size} B)${view.binary ? ", binary" : ""}${view.truncated ? ", shown in part" : ""}`;
    editor.value = view.text ?? "";
    editor.disabled = save.disabled = !editable;
    show("");
  }

  save.addEventListener("click", async () => {
    if (!state.file) return;
    const args = { folderId: state.folder.id, path: state.file.path, text: editor.value };
    if (state.file.hash) args.base = state.file.hash;
    try {
      state.file = await invoke("fs_write", args);
      show(`saved ${state.file.path}`);
    } catch (error) {
      // Someone else changed the file: keep the person's text and offer the new version.
      show(error === CHANGED_ON_DISK ? `${error}: reload to see the new version` : errorText(error), true);
    }
  });
  reload.addEventListener("click", () => state.file && openFile(state.file.path));

  async function runCommand() {
    if (!state.folder) return;
    output.textContent = "";
    state.starting = true;
    const id = await attempt(() => invoke("terminal_run", { folderId: state.folder.id, command: command.value }));
    state.starting = false;
    const held = (id && early.get(id)) || [];
    early.clear();
    if (!id) return;
    state.term = id;
    stop.disabled = false;
    held.forEach(showTerminalEvent);
  }
  run.addEventListener("click", runCommand);
  command.addEventListener("keydown", (event) => event.key === "Enter" && runCommand());
  stop.addEventListener("click", () => state.term && attempt(() => invoke("terminal_stop", { termId: state.term })));

  function showTerminalEvent(payload) {
    if (payload.type === "output") {
      output.append(el("span", { className: payload.stream, textContent: payload.data }));
    } else if (payload.type === "exit") {
      const how = payload.stopped ? "stopped" : `exit code ${payload.code ?? "unknown"}`;
      output.append(el("span", { className: "ws-exit", textContent: `\n[${how}]\n` }));
      stop.disabled = true;
      state.term = null;
    }
  }
  await listen("terminal-event", ({ payload }) => {
    if (payload.term_id === state.term) showTerminalEvent(payload);
    else if (state.starting) early.set(payload.term_id, [...(early.get(payload.term_id) || []), payload]);
  });

  const add = el("button", { textContent: "Add folder…" });
  add.addEventListener("click", async () => {
    const folder = await attempt(() => invoke("folder_pick"));
    if (folder) {
      await loadFolders();
      openFolder(folder);
    }
  });

  box.append(
    el("div", { className: "ws-bar" }, add),
    status,
    el(
      "div",
      { className: "ws-columns" },
      el("div", {}, el("h3", { textContent: "Folders" }), folderList, el("h3", { textContent: "Files" }), crumbs, tree),
      el("div", {}, fileName, editor, el("div", { className: "ws-bar" }, save, reload)),
    ),
    el("h3", { textContent: "Terminal" }),
    el("div", { className: "ws-bar" }, command, run, stop),
    output,
  );
  await loadFolders();
}
