// A code project's remote box: connect and preview, allowed API calls with
// their answers in words, its event stream and a plain terminal.
import { el, field } from "../dom.js";
import { rawFold, rawFolds, streamLog, words } from "../stream_log.js";
import { createTerminalOutput } from "../term_output.js";
import { readBody } from "./portal_api.js";

const STREAM_TEXT = { connecting: "Connecting…", open: "Following live", stopped: "Stopped: the box's stream has ended" };
// The box API paths the program lets through, offered as the path's suggestions.
const BOX_PATHS = ["/api/session", "/api/session/{id}/message", "/api/session/{id}/prompt", "/api/session/{id}/agent",
  "/api/session/{id}/interrupt", "/api/session/{id}/revert/stage", "/api/session/{id}/revert/commit",
  "/api/session/{id}/permission/{id}/reply", "/api/fs/list", "/api/fs/read/", "/api/experimental/fs/write"];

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
  const preview = el("a", { className: "boxes-preview", href: "#" });
  preview.addEventListener("click", (event) => {
    event.preventDefault();
    if (preview.textContent) attempt(() => app.invoke("open_link", { url: preview.textContent }));
  });
  const connect = el("button", { textContent: "Connect" });
  const openPreview = el("button", { textContent: "Open preview" });
  const leave = el("button", { textContent: "Leave" });
  connect.addEventListener("click", () =>
    attempt(async () => {
      const answer = await app.invoke("box_connect", { pid: pid.value.trim() });
      preview.textContent = answer.preview_url;
      previewLine.hidden = !answer.preview_url;
      say("Connected to the box.");
    }));
  openPreview.addEventListener("click", () =>
    attempt(async () => {
      await app.invoke("box_preview_open", { pid: pid.value.trim() });
      say("The preview is open in your browser.");
    }));
  leave.addEventListener("click", () =>
    attempt(async () => {
      const project = pid.value.trim();
      await app.invoke("box_leave", { pid: project });
      preview.textContent = "";
      previewLine.hidden = true;
      if (followed === project) stopShowing("Not following");
      say("Left the project's box.");
    }));

  // One API call.
  const method = el("select", {}, ...[["GET", "GET: read"], ["POST", "POST: send"]].map(([value, textContent]) => el("option", { value, textContent })));
  const paths = el("datalist", { id: "boxes-paths" }, ...BOX_PATHS.map((value) => el("option", { value })));
  const path = el("input", { value: "/api/session", className: "portal-path", spellcheck: false });
  path.setAttribute("list", "boxes-paths");
  const body = el("textarea", { placeholder: "{ }", className: "portal-body", spellcheck: false });
  const asText = el("input", { type: "checkbox" });
  const send = el("button", { className: "primary", textContent: "Send" });
  const answer = el("div", { className: "boxes-answer", hidden: true });
  send.addEventListener("click", () =>
    attempt(async () => {
      const req = { method: method.value, path: path.value.trim(), as_text: asText.checked };
      const parsed = readBody(body.value);
      if (parsed !== undefined) req.body = parsed;
      const value = await app.invoke("box_call", { pid: pid.value.trim(), req });
      const shown = value === null || value === "" ? el("span", { className: "words-none", textContent: "The box answered with nothing." })
        : typeof value === "string" ? el("pre", { className: "boxes-text", textContent: value }) : words(value);
      answer.replaceChildren(el("strong", { textContent: "The box answered" }), shown, rawFold(value));
      answer.hidden = false;
      say("The box answered.");
    }));

  // The event stream of one project at a time: its state and its last events.
  let followed = null;
  const streamState = el("span", { className: "stream-state", role: "status", textContent: "Not following" });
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
  const screen = createTerminalOutput({ className: "boxes-terminal", label: "Box terminal output" });
  const line = el("input", { placeholder: "Type a command and press Enter", className: "boxes-line", spellcheck: false });
  line.setAttribute("aria-label", "Command for the box terminal");
  const openTerminal = el("button", { textContent: "Open terminal" });
  const closeTerminal = el("button", { textContent: "Close terminal" });
  openTerminal.addEventListener("click", () =>
    attempt(async () => {
      screen.clear();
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
      if (payload.type === "output") screen.write(payload.data);
      if (payload.type === "closed") {
        screen.note("[closed]");
        termId = null;
      }
    }),
  ];

  const stopRaw = rawFolds(root, app.store);
  const previewLine = el("p", { className: "boxes-preview-line", hidden: true }, "Preview address: ", preview);
  root.append(
    el("div", { className: "portal-row" }, field("Code project", pid), connect, openPreview, leave),
    previewLine,
    el("h2", { textContent: "Ask the box" }),
    el("div", { className: "portal-row" }, field("Method", method), field("Path", path), paths,
      el("label", { className: "check" }, asText, " Answer as plain text"), send),
    field("Body (JSON, optional)", body, "field block"),
    answer,
    el("h2", { textContent: "What happens in the box" }),
    el("div", { className: "stream-bar" }, follow, unfollow, followedName, streamState),
    log.node,
    el("h2", { textContent: "Terminal" }),
    el("div", { className: "portal-row" }, openTerminal, closeTerminal),
    screen.node,
    line,
  );

  return async () => {
    stopRaw();
    for (const pending of unlisteners) (await pending)();
  };
}

export default { id: "boxes", title: "Boxes", place: "main", mount };
