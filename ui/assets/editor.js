// The file editor: nothing typed is lost without asking. It marks unsaved
// text, saves with Ctrl+S against the version it opened, indents with Tab,
// opens read-only any file that a save could damage, and keeps unsaved text
// where a page reloaded after a crash finds it and offers it back.
import { el } from "./dom.js";
import { question } from "./confirm.js";
import { dropKept, dropRecord, earlierKept, holdsUnsaved, keepText } from "./unsaved.js";

// Unsaved text is kept at most this long after it was typed.
const KEEP_WITHIN_MS = 100;

const CHANGED_ON_DISK = "changed on disk since you opened it";

// Why a file read by fs_read cannot be saved safely, or null when it can.
function readOnlyReason(file) {
  if (file.binary) return "This file is not text, so it is shown read-only.";
  if (file.truncated) return "This file is too large to edit here; only its beginning is shown, read-only.";
  if (!file.hash) return "This file is not valid UTF-8: saving it here would replace the bytes that aren't, so it is read-only.";
  return null;
}

export function createEditor(app) {
  const name = el("span", { className: "ed-name" });
  const marker = el("span", { className: "ed-unsaved", textContent: "● unsaved", hidden: true });
  const note = el("p", { className: "ed-note", hidden: true });
  // Unsaved text that could not be kept for a crash of the window, and why.
  const notKept = el("p", { className: "ed-not-kept", role: "status", hidden: true });
  const offer = el("div", { className: "ed-kept", hidden: true });
  const area = el("textarea", { className: "ed-text", spellcheck: false, disabled: true, ariaLabel: "File text" });
  const save = el("button", { className: "ed-save", textContent: "Save", disabled: true, title: "Save (Ctrl+S)" });
  const reload = el("button", { className: "ed-reload", textContent: "Reload", disabled: true });
  const close = el("button", { className: "ed-close", textContent: "Close", disabled: true });

  // file: the fs_read answer the text was opened from; saved: the text as last saved.
  const state = { folderId: null, file: null, saved: "", readOnly: true };

  const dirty = () => !state.readOnly && area.value !== state.saved;
  holdsUnsaved(() => dirty() ? {
    name: state.file.path, folderId: state.folderId, path: state.file.path,
    save: async () => {
      const error = await saveNow();
      if (error) throw new Error(`${state.file.path} wasn't saved: ${error}`);
    },
  } : null);

  // The file whose text is kept now, if any.
  let kept = null;
  let keepTimer = 0;
  const sameFile = (a, b) => !!a && !!b && a.folderId === b.folderId && a.path === b.path;
  function keepNow() {
    keepTimer = 0;
    const file = dirty() ? { folderId: state.folderId, path: state.file.path } : null;
    if (kept && !sameFile(kept, file)) dropKept(kept.folderId, kept.path);
    kept = file;
    const why = file ? keepText({ ...file, text: area.value, base: state.file.hash }) : "";
    notKept.textContent = why;
    notKept.hidden = !why;
  }
  const drawMarker = () => {
    marker.hidden = !dirty();
    save.disabled = state.readOnly || !dirty();
    if (!keepTimer) keepTimer = setTimeout(keepNow, KEEP_WITHIN_MS);
  };

  function show(folderId, file) {
    state.folderId = folderId;
    state.file = file;
    const reason = file ? readOnlyReason(file) : null;
    state.readOnly = !file || !!reason;
    state.saved = file ? file.text ?? "" : "";
    area.value = state.saved;
    area.disabled = !file;
    area.readOnly = state.readOnly;
    name.textContent = file ? file.path : "No file open";
    note.hidden = !reason;
    note.textContent = reason || "";
    reload.disabled = close.disabled = !file;
    drawMarker();
  }

  // Asks before unsaved text would be thrown away: saved, or let go; true when it may go.
  async function mayDiscard() {
    if (!dirty()) return true;
    const answer = await question({
      text: `${state.file.path} has unsaved changes. Save them first?`,
      answers: [{ name: "yes", label: "Don't Save", style: "destructive" }, { name: "no", label: "Cancel" },
        { name: "save", label: "Save", style: "suggested" }],
      cancel: "no",
      focus: "save",
    }).answer;
    if (answer === "save") return !(await saveNow());
    return answer === "yes";
  }

  const read = (folderId, path) =>
    app.invoke("fs_read", { folderId, path }).catch((error) => {
      app.status(app.errorText(error), { error: true });
      return null;
    });

  async function open(folderId, path) {
    if (!(await mayDiscard())) return false;
    const file = await read(folderId, path);
    if (!file) return false;
    show(folderId, file);
    app.status("");
    return true;
  }

  // Answers what went wrong, in words, or nothing once saved.
  async function saveNow() {
    if (!dirty()) return null;
    const args = { folderId: state.folderId, path: state.file.path, text: area.value, base: state.file.hash };
    try {
      const file = await app.invoke("fs_write", args);
      state.file = file;
      // Text typed while the save ran stays marked unsaved.
      state.saved = args.text;
      drawMarker();
      app.status(`Saved ${file.path}.`);
      return null;
    } catch (error) {
      // Someone else changed the file: the person's text stays where it is.
      const changed = error === CHANGED_ON_DISK;
      const text = changed ? "The file changed on disk since you opened it. Your text is kept: copy it, then Reload to see the new version." : app.errorText(error);
      app.status(text, { error: true });
      return text;
    }
  }

  // A newer version on disk replaces the shown text only when nothing is unsaved.
  async function followDisk() {
    if (!state.file || dirty()) return;
    const { folderId, file: opened } = state;
    const file = await app.invoke("fs_read", { folderId, path: opened.path }).catch(() => null);
    // Meanwhile another file may have opened, a save answered, or typing begun.
    if (file && state.file === opened && !dirty() && file.hash !== opened.hash) show(folderId, file);
  }

  area.addEventListener("input", drawMarker);
  area.addEventListener("keydown", (event) => {
    if (event.key === "Tab" && !event.ctrlKey && !event.altKey && !area.readOnly) {
      event.preventDefault();
      document.execCommand("insertText", false, "\t");
    }
  });
  // Ctrl+S anywhere in the editor's box, the buttons included.
  const box = el("div", { className: "ed" },
    el("div", { className: "ed-head" }, name, marker, el("span", { className: "ed-buttons" }, save, reload, close)),
    offer, note, notKept, area);
  box.addEventListener("keydown", (event) => {
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "s") {
      event.preventDefault();
      saveNow();
    }
  });
  save.addEventListener("click", saveNow);
  reload.addEventListener("click", () => state.file && open(state.folderId, state.file.path));
  close.addEventListener("click", async () => (await mayDiscard()) && show(null, null));

  // Text an earlier page kept (it crashed, or the program ended without asking), offered back one file at a time.
  function offerKept() {
    const record = earlierKept()[0];
    offer.hidden = !record;
    if (!record) return offer.replaceChildren();
    const restore = el("button", { className: "ed-restore", textContent: "Restore" });
    const discard = el("button", { className: "ed-discard", textContent: "Discard" });
    offer.replaceChildren(
      el("span", { textContent: `Unsaved text of ${record.path} was kept when the window stopped unexpectedly.` }), restore, discard);
    restore.addEventListener("click", async () => {
      if (!(await open(record.folderId, record.path))) return;
      if (state.readOnly) return app.status(`${record.path} opens read-only now, so its kept text can't go back into it.`, { error: true });
      // Saved against the version it was typed on: a file changed since is not overwritten.
      state.file = { ...state.file, hash: record.base };
      area.value = record.text;
      drawMarker();
      // This page keeps it from now on.
      keepNow();
      dropRecord(record);
      offerKept();
    });
    discard.addEventListener("click", () => {
      dropRecord(record);
      offerKept();
    });
  }
  show(null, null);
  offerKept();

  return {
    node: box,
    open,
    mayDiscard,
    followDisk,
    close: () => show(null, null),
    folderId: () => state.folderId,
  };
}
