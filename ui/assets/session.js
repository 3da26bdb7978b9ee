// Coding sessions: run a turn of an agent in a saved folder and watch its
// events, stop it, see which agents are installed, and reopen the folder's
// Claude Code sessions.
import { invoke } from "./core.js";
import { listen } from "./event.js";
import { addStylesheet, el, statusLine } from "./dom.js";

const AGENTS = ["claude", "codex", "opencode"];

function select(options, className) {
  return el("select", { className }, ...options.map((value) => el("option", { value, textContent: value })));
}

// Draws one session's events into `view`; streamed texts grow in place.
function eventRenderer(view) {
  const messages = new Map(); // message id -> its element
  const steps = new Map(); // step id -> { box, output, status }

  const line = (className, text) => view.append(el("div", { className: `ss-event ${className}`, textContent: text }));
  const message = (id, text) => {
    let node = messages.get(id);
    if (!node) {
      node = el("div", { className: "ss-event ss-message" });
      messages.set(id, node);
      view.append(node);
    }
    return { node, text };
  };
  const step = (id, title) => {
    let entry = steps.get(id);
    if (!entry) {
      const status = el("span", { className: "ss-step-status" });
      const output = el("pre", { className: "ss-step-output" });
      const box = el("details", { className: "ss-event ss-step" }, el("summary", {}, status, ` ${title || id}`), output);
      entry = { box, output, status };
      steps.set(id, entry);
      view.append(box);
    }
    return entry;
  };

  return (event) => {
    switch (event.type) {
      case "user.message":
        line("ss-user", event.text);
        break;
      case "session.started":
        line("ss-meta", `${event.agent} started${event.model ? ` (${event.model})` : ""}`);
        break;
      case "message.delta": {
        const { node } = message(event.message_id);
        node.textContent += event.text;
        break;
      }
      case "message":
        message(event.message_id).node.textContent = event.text;
        break;
      case "reasoning":
        line("ss-reasoning", event.text);
        break;
      case "plan.updated":
        view.append(
          el("ol", { className: "ss-event ss-plan" },
            ...event.items.map((item) => el("li", { className: item.status, textContent: item.text }))),
        );
        break;
      case "plan.proposed":
        view.append(el("div", { className: "ss-event ss-proposed" }, el("strong", { textContent: "Proposed plan" }),
          el("pre", { textContent: event.text })));
        break;
      case "step.started": {
        const entry = step(event.step_id, event.title);
        entry.status.textContent = "…";
        if (event.command) entry.output.append(`$ ${event.command}\n`);
        break;
      }
      case "step.output":
        step(event.step_id).output.append(event.output);
        break;
      case "step.completed": {
        const entry = step(event.step_id);
        entry.status.textContent = event.status === "ok" ? "✓" : event.status;
        entry.box.classList.add(event.status);
        if (event.output !== undefined) entry.output.textContent += `${event.output}\n`;
        if (event.exit_code !== undefined) entry.output.append(`[exit code ${event.exit_code}]\n`);
        // Changed files are what the person wants to see at once.
        if (event.files && event.files.length) entry.box.open = true;
        for (const file of event.files || []) {
          entry.box.append(el("div", { className: "ss-file", textContent: `${file.change} ${file.path}` }));
          if (file.diff)
            entry.box.append(el("pre", { className: "ss-diff" },
              ...file.diff.split("\n").map((text) =>
                el("span", { className: text[0] === "+" ? "add" : text[0] === "-" ? "del" : "", textContent: `${text}\n` }))));
        }
        break;
      }
      case "permission.denied":
        line("ss-error", `not allowed: ${event.tool}`);
        break;
      case "usage":
        line("ss-meta", `${event.input_tokens} tokens in, ${event.output_tokens} out` +
          (typeof event.cost_usd === "number" ? `, $${event.cost_usd.toFixed(4)}` : ""));
        break;
      case "turn.completed":
        line(event.is_error ? "ss-error" : "ss-meta", event.is_error ? `turn failed${event.result ? `: ${event.result}` : ""}` : "turn done");
        break;
      case "error":
        line("ss-error", event.message);
        break;
      case "notice":
        line("ss-notice", event.text);
        break;
      case "session.ended":
        line("ss-meta", event.stopped ? "stopped" : `ended${event.exit_code !== undefined ? ` (exit code ${event.exit_code})` : ""}`);
        break;
      default:
        line("ss-meta", JSON.stringify(event));
    }
    view.scrollTop = view.scrollHeight;
  };
}

export async function sessionPanel(box) {
  addStylesheet("/assets/session.css");
  const status = el("p", { className: "ss-status" });
  const folder = el("select", { className: "ss-folder" });
  const agent = select(AGENTS, "ss-agent");
  const mode = select(["build", "plan"], "ss-mode");
  const model = el("input", { className: "ss-model", placeholder: "model (optional)" });
  const allowAll = el("input", { type: "checkbox" });
  const prompt = el("textarea", { className: "ss-prompt", placeholder: "What would you like done?" });
  const send = el("button", { textContent: "Start" });
  const stop = el("button", { textContent: "Stop", disabled: true });
  const fresh = el("button", { textContent: "New session" });
  const agents = el("ul", { className: "ss-agents" });
  const history = el("ul", { className: "ss-history" });
  const view = el("div", { className: "ss-view" });

  // session: the id the program answered; claudeSession: a stored Claude Code
  // session to continue with the next start.
  const state = { session: null, running: false, starting: false, claudeSession: null, render: eventRenderer(view) };
  const early = [];
  const { show, attempt } = statusLine(status);

  function setRunning(running) {
    state.running = running;
    stop.disabled = !running;
    send.disabled = running;
  }

  function reset() {
    state.session = null;
    state.claudeSession = null;
    state.render = eventRenderer(view);
    view.replaceChildren();
    show("");
  }

  function onEnvelope(envelope) {
    state.render(envelope.event);
    if (envelope.event.type === "session.ended") setRunning(false);
  }

  async function loadFolders() {
    const folders = (await attempt(() => invoke("folders_list"))) || [];
    const chosen = folder.value;
    folder.replaceChildren(...folders.map((f) => el("option", { value: f.id, textContent: f.name, title: f.path })));
    if (folders.some((f) => f.id === chosen)) folder.value = chosen;
    loadHistory();
  }

  async function loadAgents() {
    agents.replaceChildren(el("li", { textContent: "looking…" }));
    const found = (await attempt(() => invoke("agents_detect"))) || [];
    agents.replaceChildren(
      ...found.map((info) =>
        el("li", { className: info.found ? "found" : "missing" },
          el("strong", { textContent: info.agent }),
          info.found ? ` ${info.version || "(no version)"} — ${info.path}` : ` not found. ${info.install_hint}`,
          info.agent === "opencode" ? ` ${info.own_provider ? "(has its own model provider)" : "(no model provider of its own)"}` : "")),
    );
  }

  async function loadHistory() {
    history.replaceChildren();
    if (!folder.value) return;
    const list = (await attempt(() => invoke("claude_sessions_list", { folderId: folder.value }))) || [];
    if (!list.length) history.append(el("li", { className: "ss-meta", textContent: "no Claude Code sessions in this folder" }));
    history.append(
      ...list.map((info) => {
        const open = el("button", { className: "ss-link", textContent: info.title });
        open.addEventListener("click", () => reopen(info.id));
        const when = new Date(info.modified).toLocaleString();
        return el("li", {}, open, el("span", { className: "ss-meta", textContent: ` ${when}, ${info.bytes} B` }));
      }),
    );
  }

  async function reopen(id) {
    const transcript = await attempt(() => invoke("claude_session_load", { folderId: folder.value, id }));
    if (!transcript) return;
    reset();
    state.claudeSession = transcript.id;
    agent.value = "claude";
    if (transcript.earlier_hidden) view.append(el("div", { className: "ss-meta", textContent: "(earlier messages not shown)" }));
    transcript.events.forEach(state.render);
    show(`reopened "${transcript.title}": the next turn continues it`);
  }

  async function start() {
    if (!folder.value) return show("add a working folder first", true);
    const args = {
      folder_id: folder.value,
      agent: agent.value,
      prompt: prompt.value,
      mode: mode.value,
      allow_all: allowAll.checked,
    };
    if (model.value.trim()) args.model = model.value.trim();
    if (state.session) args.session_id = state.session;
    else if (state.claudeSession) args.claude_session = state.claudeSession;
    state.starting = true;
    early.length = 0;
    const id = await attempt(() => invoke("session_start", { args }));
    state.starting = false;
    if (!id) return;
    state.session = id;
    state.claudeSession = null;
    prompt.value = "";
    show("");
    setRunning(true);
    // Events of this turn that arrived before the answer.
    for (const envelope of early.splice(0)) if (envelope.session_id === id) onEnvelope(envelope);
  }

  await listen("session-event", ({ payload }) => {
    if (state.session && payload.session_id === state.session) onEnvelope(payload);
    else if (state.starting) early.push(payload);
  });
  send.addEventListener("click", start);
  prompt.addEventListener("keydown", (event) => event.key === "Enter" && (event.ctrlKey || event.metaKey) && start());
  stop.addEventListener("click", () => state.session && attempt(() => invoke("session_stop", { sessionId: state.session })));
  fresh.addEventListener("click", () => !state.running && reset());
  folder.addEventListener("change", () => {
    if (!state.running) reset();
    loadHistory();
  });
  const refresh = el("button", { textContent: "Refresh" });
  refresh.addEventListener("click", () => {
    loadFolders();
    loadAgents();
  });

  box.append(
    el("div", { className: "ss-bar" }, folder, agent, mode, model, el("label", {}, allowAll, " allow every command"), refresh),
    prompt,
    el("div", { className: "ss-bar" }, send, stop, fresh),
    status,
    view,
    el("div", { className: "ss-columns" },
      el("div", {}, el("h3", { textContent: "Agents" }), agents),
      el("div", {}, el("h3", { textContent: "Claude Code sessions of this folder" }), history)),
  );
  await loadFolders();
  loadAgents();
}
