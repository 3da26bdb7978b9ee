// A code project's remote box: connect and preview, allowed API calls, its
// event stream and a plain terminal.
import { el } from "../dom.js";
import { streamLog } from "../stream_log.js";

const MAX_TERMINAL_TEXT = 200000;
const STREAM_TEXT = { connecting: "Connecting…", open: "Open", stopped: "Stopped" };

// Escape sequences a plain text view cannot show.
const ESCAPES = /\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()][0-9A-Za-z]|\x1b[=>]|\r(?!\n)/g;

function mount(root, app) {
  const say = (text, isError = false) => app.status(text, { error: isError });
  const attempt = async (work) => {
    try {
      return await work();
    } catch (error) {
      say(app.errorText(error), true);
      return undefined;
    }
  };

  // Project and preview.
  const pid = el("input", { placeholder: "cp_0123456789", className: "boxes-pid", spellcheck: false });
  const preview = el("span", { className: "boxes-preview" });
  const connect = el("button", { textContent: "Connect" });
  const openPreview = el("button", { textContent: "Open preview" });
  const leave = el("button", { textContent: "Leave" });
  connect.addEventListener("click", () =>
    attempt(async () => {
      const answer = await app.invoke("box_connect", { pid: pid.value.trim() });
      preview.textContent = answer.preview_url;
      say("Connected");
    }));
  openPreview.addEventListener("click", () =>
    attempt(async () => {
      await app.invoke("box_preview_open", { pid: pid.value.trim() });
      say("Preview opened in the browser");
    }));
  leave.addEventListener("click", () =>
    attempt(async () => {
      const project = pid.value.trim();
      await app.invoke("box_leave", { pid: project });
      preview.textContent = "";
      if (followed === project) stopShowing("Not following");
      say("Left the project");
    }));

  // One API call.
  const method = el("select", {}, ...["GET", "POST"].map((m) => el("option", { value: m, textContent: m })));
  const path = el("input", { placeholder: "/api/session", className: "portal-path", spellcheck: false });
  const body = el("textarea", { placeholder: "JSON body (optional)", className: "portal-body" });
  const asText = el("input", { type: "checkbox" });
  const send = el("button", { textContent: "Send" });
  const answer = el("pre", { className: "boxes-answer" });
  send.addEventListener("click", () =>
    attempt(async () => {
      const req = { method: method.value, path: path.value.trim(), as_text: asText.checked };
      if (body.value.trim()) req.body = JSON.parse(body.value);
      const value = await app.invoke("box_call", { pid: pid.value.trim(), req });
      answer.textContent = typeof value === "string" ? value : JSON.stringify(value, null, 2);
      say("Answered");
    }));

  // The event stream of one project at a time: its state and its last events.
  let followed = null;
  const streamState = el("span", { className: "stream-state", textContent: "Not following" });
  const followedName = el("span", { className: "boxes-followed" });
  const follow = el("button", { textContent: "Follow events" });
  const unfollow = el("button", { textContent: "Stop following" });
  const log = streamLog();
  const showState = (text) => {
    streamState.textContent = text;
    streamState.dataset.state = text;
  };
  const stopShowing = (text) => {
    followed = null;
    followedName.textContent = "";
    showState(text);
  };
  follow.addEventListener("click", () =>
    attempt(async () => {
      const project = pid.value.trim();
      if (followed && followed !== project) await app.invoke("box_events_close", { pid: followed });
      followed = project;
      followedName.textContent = project;
      log.clear();
      showState("Connecting…");
      try {
        await app.invoke("box_events_open", { pid: project });
      } catch (error) {
        stopShowing("Not following");
        throw error;
      }
      say(`Following the events of ${project}`);
    }));
  unfollow.addEventListener("click", () =>
    attempt(async () => {
      if (!followed) return;
      const project = followed;
      await app.invoke("box_events_close", { pid: project });
      stopShowing("Not following");
      say(`Stopped following ${project}`);
    }));

  // The terminal.
  let termId = null;
  const screen = el("pre", { className: "boxes-terminal", tabIndex: 0 });
  const line = el("input", { placeholder: "Type a command and press Enter", className: "boxes-line", spellcheck: false });
  const openTerminal = el("button", { textContent: "Open terminal" });
  const closeTerminal = el("button", { textContent: "Close terminal" });
  const write = (text) => {
    screen.textContent = (screen.textContent + text.replace(ESCAPES, "")).slice(-MAX_TERMINAL_TEXT);
    screen.scrollTop = screen.scrollHeight;
  };
  openTerminal.addEventListener("click", () =>
    attempt(async () => {
      screen.textContent = "";
      termId = await app.invoke("box_pty_open", { pid: pid.value.trim() });
      say("Terminal open");
      line.focus();
    }));
  closeTerminal.addEventListener("click", () =>
    attempt(async () => {
      if (termId) await app.invoke("box_pty_close", { termId });
    }));
  line.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || !termId) return;
    event.preventDefault();
    const data = line.value + "\n";
    line.value = "";
    attempt(() => app.invoke("box_pty_input", { termId, data }));
  });

  const unlisteners = [
    app.listen("box-stream", ({ payload }) => {
      if (payload.pid === followed) showState(STREAM_TEXT[payload.state] ?? payload.state);
    }),
    app.listen("box-event", ({ payload }) => {
      if (payload.pid === followed) log.add(payload.event);
    }),
    app.listen("box-pty", ({ payload }) => {
      if (payload.term_id !== termId) return;
      if (payload.type === "output") write(payload.data);
      if (payload.type === "closed") {
        write("\n[closed]\n");
        termId = null;
      }
    }),
  ];

  root.append(
    el("div", { className: "portal-row" }, pid, connect, openPreview, leave, preview),
    el("h3", { textContent: "API" }),
    el("div", { className: "portal-row" }, method, path, el("label", {}, asText, " as text"), send),
    body,
    answer,
    el("h3", { textContent: "Events" }),
    el("div", { className: "stream-bar" }, follow, unfollow, followedName, streamState),
    log.node,
    el("h3", { textContent: "Terminal" }),
    el("div", { className: "portal-row" }, openTerminal, closeTerminal),
    screen,
    line,
  );

  return async () => {
    for (const pending of unlisteners) (await pending)();
  };
}

export default { id: "boxes", title: "Boxes", place: "main", mount };
