// What the person has typed in a composer and not sent yet, one draft for
// each session and one for Home, kept in the page's local storage so that a
// reload (a crash of the page's process, a restart) gives it back.
const DRAFTS = "vorn.drafts";

const readAll = () => {
  try {
    const all = JSON.parse(localStorage.getItem(DRAFTS));
    return all && typeof all === "object" ? all : {};
  } catch {
    return {};
  }
};

export const readDraft = (key) => (key && typeof readAll()[key] === "string" ? readAll()[key] : "");

// An empty text drops the draft.
export function writeDraft(key, text) {
  if (!key) return;
  const all = readAll();
  if ((all[key] ?? "") === text) return;
  if (text) all[key] = text;
  else delete all[key];
  try {
    localStorage.setItem(DRAFTS, JSON.stringify(all));
  } catch {
    // The storage is full: the text stays in the composer, only not across a reload.
  }
}

// A session known by another key from now on (a Claude Code session by its own id).
export function moveDraft(from, to) {
  const text = readDraft(from);
  if (!text || from === to) return;
  writeDraft(from, "");
  if (!readDraft(to)) writeDraft(to, text);
}
