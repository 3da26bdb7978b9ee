// What holds text the person has not saved: closing the window asks first.
const holders = new Set();

// `describe` answers what is unsaved (a file's name) or nothing.
export function holdsUnsaved(describe) {
  holders.add(describe);
  return () => holders.delete(describe);
}

export function unsavedWork() {
  return [...holders].map((describe) => describe()).filter(Boolean);
}

// Unsaved text is also kept as it is typed in the page's local storage, which
// outlives a crash of the page's process (the program loads the page anew in
// a new view, which has a session storage of its own). A file's text over the
// limit is not kept; what is kept goes once it is saved or thrown away.
const KEPT = "vorn.kept:";
export const KEEP_AT_MOST = 1 << 20; // characters of one file

const keptKey = (folderId, path) => KEPT + JSON.stringify([folderId, path]);

// Keeps `record` ({ folderId, path, text, base }) in place of the file's last one.
export function keepText(record) {
  const key = keptKey(record.folderId, record.path);
  try {
    if (record.text.length > KEEP_AT_MOST) localStorage.removeItem(key);
    else localStorage.setItem(key, JSON.stringify(record));
  } catch {
    // The storage is full: this text is not kept, the older ones are.
    localStorage.removeItem(key);
  }
}

export function dropKept(folderId, path) {
  localStorage.removeItem(keptKey(folderId, path));
}

// The person let the unsaved text go (quitting without saving).
export function forgetKept() {
  for (const record of keptTexts()) dropKept(record.folderId, record.path);
}

// The texts kept by an earlier page (a crashed one, or of a program that ended without asking).
export function keptTexts() {
  const out = [];
  const keys = [];
  for (let i = 0; i < localStorage.length; i++) keys.push(localStorage.key(i));
  for (const key of keys.filter((k) => k.startsWith(KEPT))) {
    try {
      const record = JSON.parse(localStorage.getItem(key));
      if (record && typeof record.text === "string" && typeof record.path === "string") out.push(record);
    } catch {
      localStorage.removeItem(key);
    }
  }
  return out;
}
