// What holds text the person has not saved: closing the window asks first.
import { invoke } from "./core.js";
import { errorText } from "./errors.js";
import { setMakingRoom } from "./session-store.js";
import { storedBytes } from "./store_budget.js";

const holders = new Set();

// `describe` answers what is unsaved, { name, folderId, path, save }, or
// nothing; `save()` saves it, answering once saved and throwing when it can't.
export function holdsUnsaved(describe) {
  holders.add(describe);
  return () => holders.delete(describe);
}

// Unsaved text is also kept as it is typed in the page's local storage, which
// outlives a crash of the page's process (the program loads the page anew in
// a new view, which has a session storage of its own). A file's text over the
// limit is not kept, nor one past the room all kept texts have together,
// apart from the drafts' room (drafts.js); what is kept goes once it is saved
// or thrown away.
const KEPT = "vorn.kept:";
export const KEEP_AT_MOST = 1 << 20; // characters of one file
export const KEPT_AT_MOST = 2 << 20; // bytes of storage for all kept texts

// This page's own kept texts are those of its editor, which tells what is
// unsaved itself; texts an earlier page kept are unsaved until restored or discarded.
const PAGE = `${Date.now()}-${Math.random().toString(36).slice(2)}`;

// An earlier page's text of a file stays beside this page's own.
const keptKey = (folderId, path) => KEPT + JSON.stringify([folderId, path, PAGE]);

// Keeps `record` ({ folderId, path, text, base }) in place of the file's
// last one. Answers why it could not, in words, or "".
export function keepText(record) {
  const key = keptKey(record.folderId, record.path);
  const value = JSON.stringify({ ...record, page: PAGE });
  let others = 0;
  for (let i = 0; i < localStorage.length; i++) {
    const other = localStorage.key(i);
    if (other.startsWith(KEPT) && other !== key) others += storedBytes(other) + storedBytes(localStorage.getItem(other) || "");
  }
  let why = "";
  if (record.text.length > KEEP_AT_MOST) why = `it is longer than ${KEEP_AT_MOST / (1 << 20)} MB. Save it to keep it.`;
  else if (others + storedBytes(key) + storedBytes(value) > KEPT_AT_MOST)
    why = "text kept from before takes the room. Restore or discard that text, or save this one.";
  // Kept sessions of the past give way to unsaved text; the older kept texts stay.
  else if (!setMakingRoom(key, value)) why = "the window's storage is full. Save it to keep it.";
  if (why) localStorage.removeItem(key);
  return why && `Unsaved text of ${record.path} would be lost if the window stopped unexpectedly: ${why}`;
}

// Drops this page's kept text of a file.
export function dropKept(folderId, path) {
  localStorage.removeItem(keptKey(folderId, path));
}

// Drops a record keptTexts() answered.
export const dropRecord = (record) => localStorage.removeItem(record.key);

// The texts kept in local storage, this page's and earlier ones', each with its `key`.
export function keptTexts() {
  const out = [];
  const keys = [];
  for (let i = 0; i < localStorage.length; i++) keys.push(localStorage.key(i));
  for (const key of keys.filter((k) => k.startsWith(KEPT))) {
    try {
      const record = JSON.parse(localStorage.getItem(key));
      if (record && typeof record.text === "string" && typeof record.path === "string") out.push({ ...record, key });
    } catch {
      localStorage.removeItem(key);
    }
  }
  return out;
}

// Texts an earlier page kept (it crashed, or the program ended without asking).
export const earlierKept = () => keptTexts().filter((record) => record.page !== PAGE);

// A kept text saved to its file against the version it was typed on: a file changed since is not overwritten.
async function saveKept(record) {
  try {
    await invoke("fs_write", { folderId: record.folderId, path: record.path, text: record.text, base: record.base });
  } catch (error) {
    // Sentences that begin with the file's name would have it capitalised.
    throw new Error(error === "changed on disk since you opened it"
      ? `The kept text of ${record.path} wasn't saved: the file changed on disk since that text was kept. Restore it in Files to compare.`
      : `The kept text of ${record.path} wasn't saved: ${errorText(error)}`);
  }
  dropRecord(record);
}

// Everything unsaved: [{ name, kept, save }], `kept` for text an earlier page
// kept, listed whether or not its file is open with other unsaved text: the
// open text is saved first, and a kept text typed on the version before is
// then not written over it.
export function unsavedWork() {
  const open = [...holders].map((describe) => describe()).filter(Boolean);
  const kept = earlierKept()
    .map((record) => ({ name: record.path, folderId: record.folderId, path: record.path, kept: true, save: () => saveKept(record) }));
  return [...open.map((item) => ({ ...item, kept: false })), ...kept];
}

// Quitting with nothing unsaved: this page's kept texts are of saved files.
export function forgetOwnKept() {
  for (const record of keptTexts()) if (record.page === PAGE) dropRecord(record);
}

// The person let the unsaved text go (quitting without saving).
export function forgetKept() {
  keptTexts().forEach(dropRecord);
}
