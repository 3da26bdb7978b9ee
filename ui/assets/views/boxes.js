// A code project's remote box, for a person: connect to it, its state in
// words, its preview, what happens in it and a plain terminal. The box's own
// HTTP API stays a developer's tool, shown only behind the developer switch.
// Each status sits beside the control whose work it reports.
import { el, field } from "../dom.js";
import { rawFold, rawFolds, streamLog, words } from "../stream_log.js";
import { createTerminalOutput } from "../term_output.js";
import { readBody } from "./portal_api.js";

const PROJECT_ID = /^cp_[0-9a-f]{10}$/;
const NOT_CONNECTED = "Connect to a project first.";
// The box API paths the program lets through, offered as the path's suggestions.
const BOX_PATHS = ["/api/session", "/api/session/{id}/message", "/api/session/{id}/prompt", "/api/session/{id}/agent",
  "/api/session/{id}/interrupt", "/api/session/{id}/revert/stage", "/api/session/{id}/revert/commit",
  "/api/session/{id}/permission/{id}/reply", "/api/fs/list", "/api/fs/read/", "/api/experimental/fs/write"];

// Why a control is disabled, written beside it.
const why = () => el("span", { className: "settings-note boxes-why" });

function mount(root, app) {
  let connected = null; // the project whose box session the server handed out
  let connecting = false;
  // Runs one piece of work; its failure is written beside `near`.
  const attempt = async (near, work) => {
    try {
      return await work();
    } catch (error) {
      app.status(app.errorText(error), { error: true, near });
      return undefined;
    }
  };
  const said = (text, near) => app.status(text, { near });

  // Connecting and the preview.
  const pid = el("input", { placeholder: "cp_0123456789", className: "boxes-pid", spellcheck: false, autocomplete: "off" });
  const connect = el("button", { className: "primary", textContent: "Connect" });
  const connectWhy = why();
  const connectRow = el("div", { className: "portal-row" }, field("Code project", pid), connect, connectWhy);
  const state = el("p", { className: "boxes-state", role: "status" });
  const previewAddress = el("code", { className: "boxes-preview" });
  const openPreview = el("button", { textContent: "Open preview" });
  const disconnect = el("button", { textContent: "Disconnect" });
  const connectedRow = el("div", { className: "portal-row boxes-connected" },
    el("span", {}, "Preview at ", previewAddress), openPreview, disconnect);

  // What happens in the box: the event stream of the connected project.
  let followed = null;
  let streamWasOpen = false; // the followed stream was open before its latest state
  const follow = el("button", { textContent: "Follow events" });
  const unfollow = el("button", { textContent: "Stop following" });
  const followWhy = why();
  const streamState = el("span", { className: "stream-state", role: "status" });
  const streamBar = el("div", { className: "stream-bar" }, follow, unfollow, followWhy, streamState);
  const log = streamLog();

  // The terminal of the connected project.
  let termId = null;
  let terminalShown = false;
  const screen = createTerminalOutput({ className: "boxes-terminal", label: "Box terminal output" });
  const line = el("input", { placeholder: "Type a command and press Enter", className: "boxes-line", spellcheck: false });
  line.setAttribute("aria-label", "Command for the box terminal");
  const openTerminal = el("button", { textContent: "Open terminal" });
  const closeTerminal = el("button", { textContent: "Close terminal" });
  const terminalWhy = why();
  const terminalRow = el("div", { className: "portal-row" }, openTerminal, closeTerminal, terminalWhy);

  // The box's HTTP API by hand (developers only).
  const method = el("select", {}, ...[["GET", "GET: read"], ["POST", "POST: send"]].map(([value, textContent]) => el("option", { value, textContent })));
  const paths = el("datalist", { id: "boxes-paths" }, ...BOX_PATHS.map((value) => el("option", { value })));
  const path = el("input", { value: "/api/session", className: "portal-path", spellcheck: false });
  path.setAttribute("list", "boxes-paths");
  const body = el("textarea", { placeholder: "{ }", className: "portal-body", spellcheck: false });
  const asText = el("input", { type: "checkbox" });
  const send = el("button", { textContent: "Send" });
  const sendWhy = why();
  const sendRow = el("div", { className: "portal-row" }, field("Method", method), field("Path", path, "field boxes-path"), paths,
    el("label", { className: "check" }, asText, " Answer as plain text"), send, sendWhy);
  const answer = el("div", { className: "boxes-answer", hidden: true });
  const developer = el("section", { className: "boxes-developer" },
    el("h2", { textContent: "Ask the box's API (developer)" }), sendRow, field("Body (JSON, optional)", body, "field block"), answer);

  function draw() {
    const typed = pid.value.trim();
    connect.disabled = connecting || !PROJECT_ID.test(typed);
    connectWhy.textContent = connecting ? "" : !typed ? "Type a project's id to connect."
      : !PROJECT_ID.test(typed) ? "A project's id is cp_ and ten digits or letters a to f." : "";
    state.textContent = connecting ? `Connecting to ${typed}…` : connected ? `Connected to the box of ${connected}.` : "Not connected.";
    state.dataset.state = connecting ? "connecting" : connected ? "connected" : "none";
    connectedRow.hidden = !connected;

    follow.disabled = !connected || followed === connected;
    unfollow.disabled = !followed;
    followWhy.textContent = connected ? "" : NOT_CONNECTED;
    if (!followed) streamState.textContent = "";
    openTerminal.disabled = !connected || !!termId;
    closeTerminal.disabled = !termId;
    line.disabled = !termId;
    // The screen shows from a terminal's opening until the project is left.
    screen.node.hidden = line.hidden = !connected || !terminalShown;
    terminalWhy.textContent = connected ? "" : NOT_CONNECTED;
    send.disabled = !connected;
    sendWhy.textContent = connected ? "" : NOT_CONNECTED;
  }

  const showStream = (text) => {
    streamState.textContent = text;
    streamState.dataset.state = text;
  };
  const endTerminal = () => {
    if (termId) screen.note("[closed]");
    termId = null;
  };
  // What the view holds of a project the program no longer keeps anything of.
  const forget = () => {
    connected = followed = null;
    endTerminal();
    terminalShown = false;
    previewAddress.textContent = "";
    draw();
  };

  pid.addEventListener("input", () => {
    app.status("");
    draw();
  });
  pid.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !connect.disabled) connect.click();
  });
  connect.addEventListener("click", async () => {
    const project = pid.value.trim();
    const previous = connected;
    connecting = true;
    app.status("");
    draw();
    const session = await attempt(connectRow, () => app.invoke("box_connect", { pid: project }));
    connecting = false;
    if (session) {
      // The view shows one project: the one before it is left.
      if (previous && previous !== project) {
        await app.invoke("box_leave", { pid: previous }).catch(() => {});
        forget();
      }
      connected = project;
      previewAddress.textContent = session.preview_url || "";
    }
    draw();
  });
  openPreview.addEventListener("click", () =>
    attempt(connectedRow, async () => {
      await app.invoke("box_preview_open", { pid: connected });
      said("Opened the preview in your browser.", connectedRow);
    }));
  disconnect.addEventListener("click", () =>
    attempt(connectedRow, async () => {
      const project = connected;
      await app.invoke("box_leave", { pid: project });
      forget();
      said(`Disconnected from ${project}.`, connectRow);
    }));

  follow.addEventListener("click", () =>
    attempt(streamBar, async () => {
      const project = connected;
      if (followed) await app.invoke("box_events_close", { pid: followed });
      followed = project;
      streamWasOpen = false;
      log.clear();
      showStream("Connecting…");
      draw();
      try {
        await app.invoke("box_events_open", { pid: project });
      } catch (error) {
        followed = null;
        draw();
        throw error;
      }
    }));
  unfollow.addEventListener("click", () =>
    attempt(streamBar, async () => {
      await app.invoke("box_events_close", { pid: followed });
      followed = null;
      draw();
    }));

  openTerminal.addEventListener("click", () =>
    attempt(terminalRow, async () => {
      openTerminal.disabled = true;
      screen.clear();
      try {
        termId = await app.invoke("box_pty_open", { pid: connected });
        terminalShown = true;
      } finally {
        draw();
      }
      line.focus();
    }));
  closeTerminal.addEventListener("click", () =>
    attempt(terminalRow, async () => {
      await app.invoke("box_pty_close", { termId });
      endTerminal();
      draw();
    }));
  line.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || !termId) return;
    event.preventDefault();
    const data = line.value + "\n";
    line.value = "";
    attempt(terminalRow, () => app.invoke("box_pty_input", { termId, data }));
  });

  send.addEventListener("click", () =>
    attempt(sendRow, async () => {
      const req = { method: method.value, path: path.value.trim(), as_text: asText.checked };
      const parsed = readBody(body.value);
      if (parsed !== undefined) req.body = parsed;
      const value = await app.invoke("box_call", { pid: connected, req });
      const shown = value === null || value === "" ? el("span", { className: "words-none", textContent: "The box answered with nothing." })
        : typeof value === "string" ? el("pre", { className: "boxes-text", textContent: value }) : words(value);
      answer.replaceChildren(el("strong", { textContent: "The box answered" }), shown, rawFold(value));
      answer.hidden = false;
      // The form sits at the view's end: its answer is brought into sight.
      answer.scrollIntoView({ block: "nearest" });
      app.status("");
    }));

  const unlisteners = [
    app.listen("box-stream", ({ payload }) => {
      if (payload.pid !== followed) return;
      if (payload.state === "open") showStream("Following live");
      else if (payload.state === "stopped") showStream("Stopped: the server no longer lets the app follow this box");
      else showStream(streamWasOpen ? "The stream broke off: connecting again…" : "Connecting…");
      streamWasOpen = payload.state === "open";
    }),
    app.listen("box-event", ({ payload }) => {
      if (payload.pid === followed) log.add(payload.event);
    }),
    app.listen("box-pty", ({ payload }) => {
      if (payload.term_id !== termId) return;
      if (payload.type === "output") screen.write(payload.data);
      if (payload.type === "closed") {
        endTerminal();
        draw();
      }
    }),
  ];
  // Signing out ends every box the program held.
  const offSignedOut = app.store.subscribe("appState", (now) => {
    if (now && !now.signed_in && connected) forget();
  });
  const showDeveloper = (on) => (developer.hidden = !on);
  showDeveloper(app.store.get("developer"));
  const offDeveloper = app.store.subscribe("developer", showDeveloper);
  const stopRaw = rawFolds(root, app.store);

  draw();
  root.append(
    el("p", { className: "settings-note", textContent: "A code project on Vorn runs in a box of its own. Connect to it to open its preview, follow what happens in it and use its terminal." }),
    connectRow,
    state,
    connectedRow,
    el("h2", { textContent: "What happens in the box" }),
    streamBar,
    log.node,
    el("h2", { textContent: "Terminal" }),
    terminalRow,
    screen.node,
    line,
    developer,
  );

  return async () => {
    stopRaw();
    offSignedOut();
    offDeveloper();
    for (const pending of unlisteners) (await pending)();
  };
}

export default { id: "boxes", title: "Boxes", place: "main", mount };
