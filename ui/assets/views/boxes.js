// A code project's remote box: connect and preview, allowed API calls, its
// event stream and a plain terminal.
import { el } from "../dom.js";

const MAX_TERMINAL_TEXT = 200000;
const MAX_EVENTS = 200;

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
      await app.invoke("box_leave", { pid: pid.value.trim() });
      preview.textContent = "";
      streamState.textContent = "";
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

  // The event stream.
  const streamState = el("span", { className: "boxes-state" });
  const follow = el("button", { textContent: "Follow events" });
  const unfollow = el("button", { textContent: "Stop following" });
  const eventList = el("ol", { className: "boxes-events" });
  follow.addEventListener("click", () =>
    attempt(async () => {
      eventList.replaceChildren();
      await app.invoke("box_events_open", { pid: pid.value.trim() });
    }));
  unfollow.addEventListener("click", () =>
    attempt(async () => {
      await app.invoke("box_events_close", { pid: pid.value.trim() });
      streamState.textContent = "not following";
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
      if (payload.pid === pid.value.trim()) streamState.textContent = payload.state;
    }),
    app.listen("box-event", ({ payload }) => {
      if (payload.pid !== pid.value.trim()) return;
      eventList.prepend(el("li", { textContent: JSON.stringify(payload.event) }));
      while (eventList.children.length > MAX_EVENTS) eventList.lastChild.remove();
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
    el("div", { className: "portal-row" }, follow, unfollow, streamState),
    eventList,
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
