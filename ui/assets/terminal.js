// One command at a time in the current folder, its output as it comes.
import { attempt, el } from "./dom.js";
import { createTerminalOutput } from "./term_output.js";

export function terminal(app, { folder, onExit }) {
  const command = el("input", { className: "ws-command", placeholder: "A command to run in this folder", spellcheck: false });
  command.setAttribute("aria-label", "Command to run in this folder");
  const run = el("button", { textContent: "Run" });
  const stop = el("button", { textContent: "Stop", disabled: true });
  const output = createTerminalOutput({ className: "ws-output", label: "Command output" });
  const state = { term: null, folderId: null, starting: false };
  // Output can arrive before terminal_run has answered with the id.
  const early = new Map();

  function showEvent(payload) {
    if (payload.type === "output") {
      output.write(payload.data, payload.stream);
    } else if (payload.type === "exit") {
      const how = payload.stopped ? "stopped" : `exit code ${payload.code ?? "unknown"}`;
      output.note(`[${how}]`);
      stop.disabled = true;
      run.disabled = false;
      state.term = null;
      onExit(state.folderId);
    }
  }

  async function runCommand() {
    const current = folder();
    if (!current || state.term || !command.value.trim()) return;
    output.clear();
    state.starting = true;
    const id = await attempt(app, () => app.invoke("terminal_run", { folderId: current.id, command: command.value }));
    state.starting = false;
    const held = (id && early.get(id)) || [];
    early.clear();
    if (!id) return;
    state.term = id;
    state.folderId = current.id;
    stop.disabled = false;
    run.disabled = true;
    held.forEach(showEvent);
  }

  app.listen("terminal-event", ({ payload }) => {
    if (payload.term_id === state.term) showEvent(payload);
    else if (state.starting) early.set(payload.term_id, [...(early.get(payload.term_id) || []), payload]);
  });
  run.addEventListener("click", runCommand);
  command.addEventListener("keydown", (event) => event.key === "Enter" && runCommand());
  stop.addEventListener("click", () => state.term && attempt(app, () => app.invoke("terminal_stop", { termId: state.term })));

  return el("div", { className: "ws-terminal" }, el("h2", { textContent: "Terminal" }), el("div", { className: "ws-bar" }, command, run, stop), output.node);
}
