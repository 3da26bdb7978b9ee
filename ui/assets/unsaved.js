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
