// The conversation: the session's turns above, the composer pinned below.
// Lists the sessions of every agent in the current folder (Claude Code's own
// transcripts, and the Codex and OpenCode sessions this front end recorded)
// and reopens the last one on start.
import { addStylesheet, attempt, el } from "../dom.js";
import { ask } from "../confirm.js";
import { createComposer } from "../composer.js";
import { createTranscript } from "../transcript.js";
import { createRecorder, storedEvents, storedSessions } from "../session-store.js";
import { filesChanged } from "../state.js";
import { AGENT_NAMES } from "../agents.js";

const LAST_SESSION = "vorn.lastSession";
const APPROVAL = "Approved: go ahead and build the plan above.";

function mount(root, app) {
  addStylesheet("/assets/session.css");
  const { store } = app;
  const recorder = createRecorder();
  // Sessions started while the program runs: id -> {id, folderId, agent, events, running, nativeId, changedFiles}
  const live = new Map();
  // What is shown: a live session (id), a stored one (read-only), or a Claude Code transcript to continue.
  const shown = { key: null, liveId: null, claudeId: null, readOnly: false, folderId: null, events: [] };
  let claudeList = [];

  const transcript = createTranscript({
    openLink: (url) => attempt(app, () => app.invoke("open_link", { url })),
    openFile: (path) => {
      app.go("files");
      store.set("openFile", { folderId: shown.folderId, path });
    },
    onApprove: () => {
      composer.set({ mode: "build" });
      startTurn({ prompt: APPROVAL, agent: currentAgent(), mode: "build", ...composer.modelChoice() });
    },
    onKeepPlanning: () => {
      composer.set({ mode: "plan" });
      composer.focus();
    },
  });
  const working = el("div", { className: "cv-working", hidden: true }, el("span", { className: "cv-dots" }), " Working…");
  const readOnlyNote = el("p", { className: "cv-readonly", hidden: true });
  const scroller = el("div", { className: "cv-scroll" }, transcript.node, working);
  transcript.attach(scroller);
  const composer = createComposer(app, { onSend: (turn) => startTurn(turn), onStop: () => stop() });
  const fresh = el("button", { className: "cv-new", textContent: "New session" });
  const heading = el("span", { className: "cv-heading" });
  root.classList.add("cv");
  root.append(el("div", { className: "cv-head" }, heading, fresh), scroller, readOnlyNote, composer.node);

  const currentAgent = () => (shown.liveId && live.get(shown.liveId)?.agent) || composer.agent();
  const running = () => !!(shown.liveId && live.get(shown.liveId)?.running);

  function drawState() {
    const on = running();
    composer.setRunning(on);
    working.hidden = !on;
    readOnlyNote.hidden = !shown.readOnly;
    composer.node.hidden = shown.readOnly;
  }

  // The picker names the agent that the next turn runs: a shown session's own
  // agent (it cannot change within the session), or the person's choice.
  function show(key, { liveId = null, claudeId = null, readOnly = false, folderId = store.get("currentFolder"), events = [], title = "New session", agent = null }) {
    Object.assign(shown, { key, liveId, claudeId, readOnly, folderId, events });
    transcript.clear();
    events.forEach(transcript.apply);
    if (readOnly) transcript.retirePlans();
    composer.keepAgent(agent);
    heading.textContent = title;
    readOnlyNote.textContent = readOnly ? "Codex and OpenCode sessions continue only while Vorn runs; this one is shown read-only. Start a new session to go on." : "";
    if (key) localStorage.setItem(LAST_SESSION, JSON.stringify({ key, folderId }));
    store.set("openSession", key);
    drawState();
  }

  const newSession = () => show(null, {});

  // The sessions of the current folder, every agent, newest first.
  function publishSessions() {
    const folderId = store.get("currentFolder");
    const running = [...live.values()].filter((s) => s.folderId === folderId);
    const nativeIds = new Set(running.map((s) => s.nativeId).filter(Boolean));
    const liveIds = new Set(running.map((s) => s.id));
    const sessions = [
      ...running.map((s) => ({ key: `live:${s.id}`, title: s.title, agent: AGENT_NAMES[s.agent], time: s.time })),
      ...storedSessions(folderId).filter((s) => !liveIds.has(s.id))
        .map((s) => ({ key: `stored:${s.id}`, title: s.title || "Session", agent: AGENT_NAMES[s.agent], time: s.time })),
      ...claudeList.filter((s) => !nativeIds.has(s.id))
        .map((s) => ({ key: `claude:${s.id}`, title: s.title, agent: AGENT_NAMES.claude, time: s.modified })),
    ].sort((a, b) => new Date(b.time) - new Date(a.time));
    store.set("sessions", sessions);
  }

  async function loadClaudeList() {
    const folderId = store.get("currentFolder");
    claudeList = folderId ? (await app.invoke("claude_sessions_list", { folderId }).catch(() => [])) : [];
    if (folderId === store.get("currentFolder")) publishSessions();
  }

  async function open(key) {
    if (!key || key === shown.key) return;
    const [kind, id] = [key.slice(0, key.indexOf(":")), key.slice(key.indexOf(":") + 1)];
    if (kind === "live" && live.has(id)) {
      const session = live.get(id);
      return show(key, { liveId: id, folderId: session.folderId, events: session.events, title: session.title, agent: session.agent });
    }
    if (kind === "stored") {
      const entry = storedSessions(store.get("currentFolder")).find((s) => s.id === id);
      return show(key, { readOnly: true, events: storedEvents(id), title: entry ? entry.title : "Session", agent: entry && entry.agent });
    }
    if (kind === "claude") {
      const folderId = store.get("currentFolder");
      const loaded = await attempt(app, () => app.invoke("claude_session_load", { folderId, id }));
      if (!loaded) return;
      const events = loaded.earlier_hidden ? [{ type: "notice", text: "Earlier messages are not shown." }, ...loaded.events] : loaded.events;
      show(key, { claudeId: loaded.id, events, title: loaded.title, agent: "claude" });
    }
  }

  function receive(envelope) {
    let session = live.get(envelope.session_id);
    if (!session) return;
    const { event } = envelope;
    session.events.push(event);
    session.time = envelope.ts;
    recorder.record(session, event, envelope.ts);
    if (event.type === "session.started" && event.native_session_id) {
      session.nativeId = event.native_session_id;
      // Claude Code sessions reopen from their own transcript after a restart.
      if (session.agent === "claude" && shown.liveId === session.id)
        localStorage.setItem(LAST_SESSION, JSON.stringify({ key: `claude:${session.nativeId}`, folderId: session.folderId }));
    }
    if (event.type === "step.completed" && event.files && event.files.length) session.changedFiles = true;
    // A turn's prompt can arrive before session_start answers; the session is busy from then on.
    if (event.type === "user.message" && !session.running) {
      session.running = true;
      session.changedFiles = false;
      if (shown.liveId === session.id) drawState();
    }
    if (shown.liveId === session.id) transcript.apply(event);
    if (event.type === "session.ended") {
      session.running = false;
      filesChanged(session.folderId);
      if (shown.liveId === session.id) drawState();
      if (session.agent === "claude") loadClaudeList();
      else publishSessions();
    }
  }

  async function startTurn(turn) {
    const folderId = shown.liveId ? live.get(shown.liveId).folderId : store.get("currentFolder");
    if (!folderId) return app.status("Add a working folder first.", { error: true, near: composer.node });
    if (running()) return;
    const args = { folder_id: folderId, agent: turn.agent, prompt: turn.prompt, mode: turn.mode };
    if (turn.model) args.model = turn.model;
    if (turn.vorn_model) args.vorn_model = true;
    if (turn.ollama) args.ollama = true;
    if (shown.liveId) {
      args.session_id = shown.liveId;
      args.agent = live.get(shown.liveId).agent;
    } else if (shown.claudeId && turn.agent === "claude") args.claude_session = shown.claudeId;
    // Events can arrive before the answer: they are held under "pending" until the id is known.
    pending.active = true;
    const id = await attempt(app, () => app.invoke("session_start", { args }), composer.node);
    pending.active = false;
    const held = pending.events.splice(0);
    if (!id) return;
    composer.clear();
    app.status("");
    let session = live.get(id);
    if (!session) {
      // A continued Claude Code session keeps its earlier turns.
      const earlier = shown.claudeId ? shown.events : [];
      session = { id, folderId, agent: args.agent, events: [...earlier], running: true, nativeId: shown.claudeId, changedFiles: false,
        title: shown.claudeId ? heading.textContent : turn.prompt.slice(0, 80), time: Date.now() };
      live.set(id, session);
      show(`live:${id}`, { liveId: id, folderId, events: session.events, title: session.title, agent: session.agent });
    }
    if (!session.running) {
      session.running = true;
      session.changedFiles = false;
    }
    drawState();
    publishSessions();
    for (const envelope of held) if (envelope.session_id === id) receive(envelope);
  }
  const pending = { active: false, events: [] };

  // The Stop button asks first while the turn changes files; Escape stops at once.
  async function stop({ confirmed = false } = {}) {
    const session = shown.liveId && live.get(shown.liveId);
    if (!session || !session.running) return;
    if (!confirmed && session.changedFiles && !(await ask("The agent is changing files. Stop it now, in the middle of its work?", "Stop", "Let it finish"))) return;
    attempt(app, () => app.invoke("session_stop", { sessionId: session.id }), composer.node);
  }

  app.listen("session-event", ({ payload }) => {
    if (live.has(payload.session_id)) receive(payload);
    else if (pending.active) pending.events.push(payload);
  });
  fresh.addEventListener("click", newSession);
  // Escape anywhere in the window, unless a dialog or menu takes it.
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || event.defaultPrevented || store.get("route") !== "conversation" || !running()) return;
    if (document.querySelector("dialog[open]") || event.target.closest?.(".cmd-menu")) return;
    event.preventDefault();
    stop({ confirmed: true });
  });
  store.subscribe("openSession", (key) => key && open(key));
  store.subscribe("newConversation", () => {
    newSession();
    composer.focus();
  });
  store.subscribe("startTurn", (turn) => {
    if (turn.fresh) newSession();
    composer.set(turn);
    startTurn(turn);
  });
  store.subscribe("currentFolder", () => {
    if (shown.folderId !== store.get("currentFolder") && !running()) newSession();
    loadClaudeList();
  });

  newSession();
  loadClaudeList().then(() => {
    const last = JSON.parse(localStorage.getItem(LAST_SESSION) || "null");
    if (last && last.folderId === store.get("currentFolder") && !shown.key) open(last.key.replace(/^live:/, "stored:"));
  });
}

export default { id: "conversation", title: "Conversation", place: "main", mount };
