// Keeps the event streams of Codex and OpenCode sessions in the page's own
// persistent storage, so they can be listed and read after a restart (Claude
// Code keeps transcripts of its own). Streamed pieces of one answer are kept
// as one piece, a step's output as its latest; a session's events are written
// at most once a second.
const INDEX = "vorn.sessions";
const EVENTS = "vorn.session.";
const KEPT = 100;
const KEPT_AGENTS = new Set(["codex", "opencode"]);

const readJson = (key, fallback) => {
  try {
    return JSON.parse(localStorage.getItem(key)) ?? fallback;
  } catch {
    return fallback;
  }
};

// A session's title from its first prompt: its first 80 characters, and "…"
// where the prompt was cut.
export function promptTitle(prompt) {
  const chars = Array.from(prompt);
  return chars.length > 80 ? `${chars.slice(0, 80).join("").trimEnd()}…` : prompt;
}

// [{id, folderId, agent, title, time}], newest first.
export const storedSessions = (folderId) => readJson(INDEX, []).filter((entry) => entry.folderId === folderId);
export const storedEvents = (id) => readJson(EVENTS + id, []);

// Drops the oldest kept session to make room in the storage; answers false when none is left.
export function dropOldestSession() {
  const index = readJson(INDEX, []);
  const oldest = index.pop();
  if (!oldest) return false;
  localStorage.removeItem(EVENTS + oldest.id);
  localStorage.setItem(INDEX, JSON.stringify(index));
  return true;
}

// Sets `key` to `value`, dropping the oldest sessions until it fits; answers whether it did.
export function setMakingRoom(key, value) {
  for (;;) {
    try {
      localStorage.setItem(key, value);
      return true;
    } catch {
      if (!dropOldestSession()) return false;
    }
  }
}
const write = setMakingRoom;

export function createRecorder() {
  const open = new Map(); // id -> {entry, events, timer}

  function flush(id) {
    const session = open.get(id);
    if (!session) return;
    clearTimeout(session.timer);
    session.timer = null;
    const index = readJson(INDEX, []).filter((entry) => entry.id !== id);
    index.unshift(session.entry);
    for (const dropped of index.splice(KEPT)) localStorage.removeItem(EVENTS + dropped.id);
    write(INDEX, JSON.stringify(index));
    write(EVENTS + id, JSON.stringify(session.events));
  }

  return {
    // Records one event of a session this front end started.
    record({ id, folderId, agent }, event, time) {
      if (!KEPT_AGENTS.has(agent)) return;
      let session = open.get(id);
      if (!session) {
        session = { entry: { id, folderId, agent, title: "", time }, events: storedEvents(id), timer: null };
        open.set(id, session);
      }
      if (!session.entry.title && event.type === "user.message") session.entry.title = promptTitle(event.text);
      session.entry.time = time;
      const last = session.events[session.events.length - 1];
      if (event.type === "message.delta" && last && last.type === "message.delta" && last.message_id === event.message_id)
        last.text += event.text;
      // Each output update of a step carries all its output so far.
      else if (event.type === "step.output" && last && last.type === "step.output" && last.step_id === event.step_id)
        last.output = event.output;
      else session.events.push({ ...event });
      if (event.type === "session.ended") flush(id);
      else if (!session.timer) session.timer = setTimeout(() => flush(id), 1000);
    },
  };
}

// Whether the agent may run commands, remembered per working folder for the
// sessions started there; nothing is allowed until the person says so.
const ALLOW_ALL = "vorn.allowAll";
export const allowAllFor = (folderId) => !!(folderId && readJson(ALLOW_ALL, {})[folderId]);
export function rememberAllowAll(folderId, on) {
  if (!folderId) return;
  const kept = readJson(ALLOW_ALL, {});
  if (on) kept[folderId] = true;
  else delete kept[folderId];
  write(ALLOW_ALL, JSON.stringify(kept));
}
