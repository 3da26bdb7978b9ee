// The conversation: the session's turns above, the composer pinned below.
// Lists the sessions of every agent in the current folder (Claude Code's own
// transcripts, and the Codex and OpenCode sessions this front end recorded)
// and reopens the last one on start: writable when it can go on (a Claude
// Code conversation, or any session of this run after the page reloaded).
import { addStylesheet, attempt, el } from "../dom.js";
import { ask } from "../confirm.js";
import { createComposer } from "../composer.js";
import { createTranscript } from "../transcript.js";
import { allowAllFor, createRecorder, promptTitle, rememberAllowAll, storedEvents, storedSessions } from "../session-store.js";
import { filesChanged } from "../state.js";
import { AGENT_NAMES } from "../agents.js";
import { moveDraft, readDraft, writeDraft } from "../drafts.js";
import { siteActions } from "../site_actions.js";

const LAST_SESSION = "vorn.lastSession";
const APPROVAL = "Approved: go ahead and build the plan above.";

function mount(root, app) {
  addStylesheet("/assets/session.css");
  const { store } = app;
  const recorder = createRecorder();
  // Sessions started while the program runs: id -> {id, folderId, agent, events, running, alive,
  // nativeId, changedFiles, allowAll, allow, waitingStart}. `running`: its turn has not answered yet;
  // `alive`: its agent process has not ended yet (it may still be ending after the answer);
  // `waitingStart`: the id of its sent turn's start that waits for that agent to end, by which Stop gives it up.
  const live = new Map();
  // What is shown: a live session (id), a stored one (read-only), or a Claude Code transcript to continue;
  // with what the next turn may run (the live session's own, else the folder's choice).
  const shown = { key: null, liveId: null, claudeId: null, readOnly: false, folderId: null, events: [], title: "", agent: null, allowAll: false, allow: [] };
  let claudeList = [];
  let starts = 0;
  // Errors of sends from sessions no longer shown, by draft key: shown beside the composer when they are again.
  const errorsFor = new Map();

  const transcript = createTranscript({
    openLink: (url) => attempt(app, () => app.invoke("open_link", { url })),
    openFile: (path) => {
      app.go("files");
      store.set("openFile", { folderId: shown.folderId, path });
    },
    onApprove: () => {
      composer.set({ mode: "build" });
      startTurn({ prompt: APPROVAL, agent: currentAgent(), mode: "build", ...composer.modelChoice(), allow_all: composer.allowsAll() });
    },
    onKeepPlanning: () => {
      composer.set({ mode: "plan" });
      composer.focus();
    },
    isAllowed: (rule) => shown.allow.includes(rule),
    onAllow(rule) {
      if (!shown.allow.includes(rule)) shown.allow.push(rule);
      drawAllow();
    },
    onSendAgain: (prompt) => {
      composer.set({ mode: "build" });
      startTurn({ prompt, agent: currentAgent(), mode: "build", ...composer.modelChoice(), allow_all: composer.allowsAll() });
    },
  });
  const working = el("div", { className: "cv-working", hidden: true }, el("span", { className: "cv-dots" }), " Working…");
  const readOnlyNote = el("p", { className: "cv-readonly", hidden: true });
  const scroller = el("div", { className: "cv-scroll" }, transcript.node, working);
  transcript.attach(scroller);
  const composer = createComposer(app, {
    onSend: (turn) => startTurn(turn, { from: composerFor(draftKey()) }),
    onDraft: (text) => writeDraft(draftKey(), text),
    onStop: () => stop(),
    // The switch belongs to the shown session, and the folder remembers it for the next ones.
    onAllowAll(on) {
      shown.allowAll = on;
      const session = shownLive();
      if (session) session.allowAll = on;
      rememberAllowAll(session ? session.folderId : store.get("currentFolder"), on);
    },
    onDropRule(rule) {
      const at = shown.allow.indexOf(rule);
      if (at >= 0) shown.allow.splice(at, 1);
      drawAllow();
    },
  });
  const fresh = el("button", { className: "cv-new", textContent: "New session" });
  const heading = el("span", { className: "cv-title" });
  const subtitle = el("span", { className: "cv-subtitle" });
  root.classList.add("cv");
  const site = siteActions(app, () => shown.folderId);
  root.append(el("div", { className: "cv-head" }, el("div", { className: "cv-titles" }, heading, subtitle), site.node, fresh), el("div", { className: "cv-scroll-box" }, scroller, transcript.jump),
    readOnlyNote, composer.node);

  const shownLive = () => (shown.liveId && live.get(shown.liveId)) || null;
  const currentAgent = () => shownLive()?.agent || composer.agent();
  const running = () => !!shownLive()?.running;
  const waiting = () => !!shownLive()?.waitingStart;

  // The shown session's draft, by the key it is opened with again after a
  // reload (a Claude Code session by its own id), or the new session's, which
  // goes with it to another folder.
  const draftKey = () => {
    const session = shownLive();
    if (session) return session.agent === "claude" && session.nativeId ? `claude:${session.nativeId}` : `live:${session.id}`;
    return shown.key || "new";
  };
  // The composer as one session's send meets it: the error and the emptying
  // reach the composer only while that session is shown, else its draft.
  // `clears`: the send took the typed text (Approve plan and Send again don't).
  function composerFor(key, { clears = true } = {}) {
    const isShown = () => draftKey() === key;
    return {
      showError(text, until = null) {
        if (isShown()) composer.showError(text, until);
        else errorsFor.set(key, { text, until });
      },
      sent() {
        errorsFor.delete(key);
        if (isShown()) clears ? composer.sent() : composer.dropError();
        else if (clears) writeDraft(key, "");
      },
    };
  }

  function drawAllow() {
    composer.setAllow(shown.allowAll, shown.allow);
    transcript.redrawAllowed();
  }

  // The session's title on one line, and under it its agent and folder, as a
  // chat names the conversation it shows.
  function drawHeading() {
    const title = (shown.title || "").trim() || "Session";
    heading.textContent = title;
    heading.title = title;
    const folder = (store.get("folders") || []).find((f) => f.id === shown.folderId);
    subtitle.textContent = [AGENT_NAMES[shown.agent], folder?.name].filter(Boolean).join(" · ");
    site.draw();
  }

  function drawState() {
    const on = running();
    composer.setRunning(on, { waitingForAgent: waiting() });
    working.hidden = !on;
    readOnlyNote.hidden = !shown.readOnly;
    composer.node.hidden = shown.readOnly;
  }

  // The picker names the agent that the next turn runs: a shown session's own
  // agent (it cannot change within the session), or the person's choice.
  function show(key, { liveId = null, claudeId = null, readOnly = false, folderId = store.get("currentFolder"), events = [], title = "New session", agent = null }) {
    const session = liveId && live.get(liveId);
    Object.assign(shown, { key, liveId, claudeId, readOnly, folderId, events, title, agent,
      allowAll: session ? session.allowAll : allowAllFor(folderId), allow: session ? session.allow : [] });
    drawAllow();
    composer.dropError();
    composer.setText(readDraft(draftKey()));
    const error = errorsFor.get(draftKey());
    if (error) {
      errorsFor.delete(draftKey());
      composer.showError(error.text, error.until);
    }
    transcript.clear();
    events.forEach(transcript.apply);
    if (readOnly) transcript.retirePlans();
    composer.keepAgent(agent);
    drawHeading();
    readOnlyNote.textContent = readOnly ? "Codex and OpenCode sessions continue only while Vorn runs; this one is shown read-only. Start a new session to go on." : "";
    remember();
    store.set("openSession", key);
    drawState();
  }

  const newSession = () => show(null, {});

  // Records the shown session for the next page: under the key that opens it
  // after a restart (a Claude Code conversation by its own id, a Codex or
  // OpenCode session by its record), with the live session it is, which a
  // page reloaded while the program runs goes on with.
  function remember() {
    const session = shownLive();
    const key = !session ? shown.key : session.agent !== "claude" ? `stored:${session.id}` : session.nativeId ? `claude:${session.nativeId}` : null;
    if (!key && !session) return;
    localStorage.setItem(LAST_SESSION, JSON.stringify({ key, folderId: shown.folderId, liveId: session ? session.id : null, agent: shown.agent }));
  }

  // The session shown before the page ended, opened as the next turn would
  // go on with it. A record of an older page may name it `live:<id>`.
  async function reopenLast(last) {
    if (!last || last.folderId !== store.get("currentFolder") || shown.key) return;
    const key = typeof last.key === "string" ? last.key.replace(/^live:/, "stored:") : null;
    if (key?.startsWith("stored:") && !storedSessions(last.folderId).some((s) => s.id === key.slice(7))) return;
    if (key) await open(key);
    if (shown.key === key) reopened = { ...last, key };
    takeUpAgain();
  }
  // The page reloaded while the program runs: the reopened session still
  // lives there, so it goes on as that live session (its next turn
  // continues it), and the events of a turn still running reach it.
  let reopened = null;
  function takeUpAgain() {
    const last = reopened;
    if (!pageReloaded || !last || !last.liveId || live.has(last.liveId) || shown.key !== last.key) return;
    reopened = null;
    const session = { id: last.liveId, folderId: last.folderId, agent: last.agent || shown.agent, events: [...shown.events],
      running: false, alive: false, nativeId: shown.claudeId, changedFiles: false, title: shown.title, time: Date.now(),
      allowAll: shown.allowAll, allow: [], restored: true };
    live.set(session.id, session);
    show(`live:${session.id}`, { liveId: session.id, folderId: session.folderId, events: session.events, title: session.title, agent: session.agent });
    publishSessions();
  }
  let pageReloaded = !!store.get("pageReloaded");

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
      if (session.agent === "claude") moveDraft(`live:${session.id}`, `claude:${session.nativeId}`);
      // Claude Code sessions reopen from their own transcript after a restart.
      if (shown.liveId === session.id) remember();
    }
    if (event.type === "step.completed" && event.files && event.files.length) session.changedFiles = true;
    // A session taken up again after a reload learns from its events that a turn of it still runs.
    if (session.restored && !session.alive && !["user.message", "turn.completed", "error", "session.ended"].includes(event.type)) {
      session.running = session.alive = true;
      if (shown.liveId === session.id) drawState();
    }
    // A turn's prompt can arrive before session_start answers; the session is busy from then on.
    if (event.type === "user.message") {
      if (!session.running) session.changedFiles = false;
      session.running = session.alive = true;
      if (shown.liveId === session.id) drawState();
    }
    if (shown.liveId === session.id) {
      transcript.apply(event);
    }
    // Once the turn has answered it is over for the person, though its agent may still be ending.
    if ((event.type === "turn.completed" || event.type === "error") && session.running) {
      session.running = false;
      if (shown.liveId === session.id) drawState();
    }
    if (event.type === "session.ended") {
      session.running = session.alive = false;
      filesChanged(session.folderId);
      if (shown.liveId === session.id) drawState();
      if (session.agent === "claude") loadClaudeList();
      else publishSessions();
    }
  }

  // Starts a turn in the shown session (`fresh`: in a new one) from the
  // composer `from`, which keeps the text and shows the error when it cannot
  // start. A turn sent while the session's last agent is still ending waits
  // for it (Stop gives up); it stays that session's while other sessions are
  // shown. Answers whether the turn started.
  async function startTurn(turn, { fresh = false, from = composerFor(draftKey(), { clears: false }) } = {}) {
    const session = fresh ? null : shownLive();
    const folderId = session ? session.folderId : store.get("currentFolder");
    if (!folderId) {
      from.showError("Add a working folder first.", { key: "currentFolder", gone: (id) => !!id });
      return false;
    }
    if (session?.running || session?.waitingStart) return false;
    const claudeId = fresh ? null : shown.claudeId;
    const args = { folder_id: folderId, agent: session ? session.agent : turn.agent, prompt: turn.prompt, mode: turn.mode };
    if (turn.model) args.model = turn.model;
    if (turn.vorn_model) args.vorn_model = true;
    if (turn.ollama) args.ollama = true;
    if (session) args.session_id = session.id;
    else if (claudeId && turn.agent === "claude") args.claude_session = claudeId;
    // Plan turns never run commands: they send neither.
    const allow = fresh ? [] : shown.allow;
    const allowAll = fresh ? allowAllFor(folderId) : shown.allowAll;
    if (turn.mode === "build") {
      if (turn.allow_all) args.allow_all = true;
      if (allow.length) args.allow = [...allow];
    }
    // Its id lets Stop give up this start even before the start reaches its wait.
    let startId = null;
    if (session?.alive) {
      session.waitingStart = startId = `${Date.now()}-${++starts}`;
      drawState();
    }
    // Events can arrive before the answer: they are held under "pending" until the id is known.
    const eventsBefore = session ? session.events.length : 0;
    pending.active = true;
    let id = null;
    try {
      id = await app.invoke("session_start", { args, startId });
    } catch (error) {
      const agent = args.agent;
      // The native side names the agent by its key ("opencode isn't installed…").
      const named = typeof error === "string" && AGENT_NAMES[agent] ? error.replace(agent, AGENT_NAMES[agent]) : error;
      const text = app.errorText(named);
      from.showError(text, /isn't installed/i.test(text)
        ? { key: "agents", gone: (agents) => (agents || []).some((info) => info.agent === agent && info.found) } : null);
    } finally {
      pending.active = false;
      if (session && session.waitingStart === startId) session.waitingStart = null;
    }
    const held = pending.events.splice(0);
    if (!id) {
      drawState();
      return false;
    }
    from.sent();
    let started = live.get(id);
    if (!started) {
      // A continued Claude Code session keeps its earlier turns.
      const earlier = claudeId ? shown.events : [];
      started = { id, folderId, agent: args.agent, events: [...earlier], running: true, alive: true, nativeId: claudeId, changedFiles: false,
        title: claudeId ? shown.title : promptTitle(turn.prompt), time: Date.now(), allowAll, allow: [...allow] };
      live.set(id, started);
      show(`live:${id}`, { liveId: id, folderId, events: started.events, title: started.title, agent: started.agent });
    }
    // A shown session's turn may have run to its end before this answer: its
    // events have told the session's state already.
    const told = started === session && session.events.slice(eventsBefore).some((event) => event.type === "user.message");
    if (!started.running && !told) {
      started.running = started.alive = true;
      started.changedFiles = false;
    }
    // The person's own new turn is what they want to see, unless they have gone to another session meanwhile.
    if (shown.liveId === id) transcript.toEnd();
    drawState();
    publishSessions();
    for (const envelope of held) if (envelope.session_id === id) receive(envelope);
    return true;
  }
  const pending = { active: false, events: [] };

  // The Stop button asks first while the turn changes files; Escape stops at once.
  async function stop({ confirmed = false } = {}) {
    const session = shownLive();
    // A turn waiting for the last agent to end is given up: it never starts.
    if (session?.waitingStart)
      return attempt(app, () => app.invoke("session_stop", { sessionId: session.id, startId: session.waitingStart }), composer.node);
    if (!session || !session.running) return;
    if (!confirmed && session.changedFiles && !(await ask("The agent is changing files. Stop it now, in the middle of its work?", "Stop", "Let It Finish"))) return;
    attempt(app, () => app.invoke("session_stop", { sessionId: session.id }), composer.node);
  }

  app.listen("session-event", ({ payload }) => {
    if (live.has(payload.session_id)) receive(payload);
    else if (pending.active) pending.events.push(payload);
  });
  fresh.addEventListener("click", newSession);
  // Escape anywhere in the window, unless a dialog or menu takes it.
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || event.defaultPrevented || store.get("route") !== "conversation" || !(running() || waiting())) return;
    if (document.querySelector("dialog[open]") || event.target.closest?.(".cmd-menu")) return;
    event.preventDefault();
    stop({ confirmed: true });
  });
  store.subscribe("openSession", (key) => key && open(key));
  store.subscribe("newConversation", () => {
    newSession();
    composer.focus();
  });
  // A turn from another view's composer (Home): a new session, shown once it has started.
  store.subscribe("startTurn", async ({ turn, from, started }) => {
    if (!(await startTurn(turn, { fresh: true, from }))) return;
    composer.set({ mode: turn.mode });
    started();
  });
  store.subscribe("folders", drawHeading);
  store.subscribe("currentFolder", () => {
    if (shown.folderId !== store.get("currentFolder") && !running()) newSession();
    loadClaudeList();
  });

  store.subscribe("pageReloaded", () => {
    pageReloaded = true;
    takeUpAgain();
  });

  newSession();
  loadClaudeList().then(() => {
    let last = null;
    try {
      last = JSON.parse(localStorage.getItem(LAST_SESSION));
    } catch {
      // Not a record: nothing to reopen.
    }
    return reopenLast(last);
  });
}

export default { id: "conversation", title: "Conversation", place: "main", mount };
