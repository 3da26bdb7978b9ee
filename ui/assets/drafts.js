// What the person has typed in a composer and not sent yet, one draft for
// each session and one for Home, kept in the page's local storage so that a
// reload (a crash of the page's process, a restart) gives it back.
//
// Drafts have a budget of their own in that storage, apart from the unsaved
// text the editor keeps (unsaved.js), so neither can take the other's room:
// a draft is kept up to DRAFT_AT_MOST characters, all drafts together up to
// DRAFTS_AT_MOST bytes. A draft is written at most every WRITE_EVERY_MS (and
// when the page goes away), not at every key press.
import { setMakingRoom } from "./session-store.js";
import { storedBytes } from "./store_budget.js";

const DRAFTS = "vorn.drafts";
export const DRAFT_AT_MOST = 256 * 1024;
export const DRAFTS_AT_MOST = 1 << 20;
const WRITE_EVERY_MS = 300;

const readStored = () => {
  try {
    const all = JSON.parse(localStorage.getItem(DRAFTS));
    return all && typeof all === "object" ? all : {};
  } catch {
    return {};
  }
};

// The drafts as the composers have them, and as they are kept (cut to their
// budget); the storage follows within WRITE_EVERY_MS.
let typed = null;
let kept = null;
const load = () => {
  if (typed) return;
  kept = readStored();
  typed = { ...kept };
};
let writeTimer = 0;

function writeNow() {
  clearTimeout(writeTimer);
  writeTimer = 0;
  // Kept sessions of the past give way; with none left the texts stay in their composers, only not across a reload.
  setMakingRoom(DRAFTS, JSON.stringify(kept));
}
addEventListener("pagehide", () => writeTimer && writeNow());

export function readDraft(key) {
  load();
  return key && typeof typed[key] === "string" ? typed[key] : "";
}

const KB = (chars) => `${Math.floor(chars / 1024)} KB`;

// Keeps `text` as the draft of `key` (an empty text drops it). Answers what
// the person should know when not all of it would come back after the
// window closes, or "".
export function writeDraft(key, text) {
  if (!key) return "";
  load();
  if ((typed[key] ?? "") === text) return "";
  if (text) typed[key] = text;
  else delete typed[key];
  let note = "";
  let keep = text;
  if (keep.length > DRAFT_AT_MOST) {
    keep = keep.slice(0, DRAFT_AT_MOST);
    note = `Only the first ${KB(DRAFT_AT_MOST)} of this text come back if the window closes: a draft is kept up to ${KB(DRAFT_AT_MOST)}.`;
  }
  const others = Object.entries(kept).reduce((sum, [other, value]) => sum + (other === key ? 0 : storedBytes(other) + storedBytes(value)), 0);
  const room = DRAFTS_AT_MOST - others - storedBytes(key);
  if (keep && storedBytes(keep) > room) {
    // Cut to the room the other drafts leave; a character may take two bytes.
    keep = keep.slice(0, Math.max(0, Math.floor(room / 2)));
    note = `${keep ? `Only the first ${KB(keep.length)} of this text come` : "This text doesn't come"} back if the window closes: ` +
      "the drafts of other sessions take the room drafts have. Send or clear those to keep more.";
  }
  if (keep) kept[key] = keep;
  else delete kept[key];
  if (!writeTimer) writeTimer = setTimeout(writeNow, WRITE_EVERY_MS);
  return note;
}

// A session known by another key from now on (a Claude Code session by its own id).
export function moveDraft(from, to) {
  const text = readDraft(from);
  if (!text || from === to) return;
  writeDraft(from, "");
  if (!readDraft(to)) writeDraft(to, text);
}
