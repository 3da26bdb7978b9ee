// The composer: agent, mode and model, the prompt, and Send / Stop in one
// place. Enter sends, Shift+Enter breaks the line.
import { el } from "./dom.js";
import { AGENT_NAMES, preferredAgent } from "./agents.js";

export function createComposer(app, { onSend, onStop }) {
  const { store } = app;
  const agent = el("select", { className: "cp-agent", ariaLabel: "Agent" });
  const mode = el("select", { className: "cp-mode", ariaLabel: "Mode" },
    el("option", { value: "build", textContent: "Build" }), el("option", { value: "plan", textContent: "Plan" }));
  const model = el("input", { className: "cp-model", placeholder: "Model (optional)", ariaLabel: "Model" });
  const prompt = el("textarea", { className: "cp-prompt", rows: 3, placeholder: "Ask the agent to do something…", ariaLabel: "Prompt" });
  const send = el("button", { className: "cp-send primary", textContent: "Send" });
  const stop = el("button", { className: "cp-stop", textContent: "Stop", hidden: true });
  // Once the person picks an agent, shared-state updates no longer move it.
  let picked = false;

  const drawAgents = () => {
    const agents = store.get("agents") || [];
    const found = new Map(agents.map((info) => [info.agent, info.found]));
    const chosen = picked ? agent.value : preferredAgent(agents, store.get("settings"));
    agent.replaceChildren(...Object.entries(AGENT_NAMES).map(([value, name]) =>
      el("option", { value, textContent: found.get(value) === false ? `${name} (not installed)` : name })));
    agent.value = chosen;
  };
  store.subscribe("agents", drawAgents);
  store.subscribe("settings", drawAgents);
  drawAgents();
  agent.addEventListener("change", () => (picked = true));

  const submit = () => {
    if (!send.hidden && prompt.value.trim()) onSend({ prompt: prompt.value, agent: agent.value, mode: mode.value, model: model.value.trim() });
  };
  send.addEventListener("click", submit);
  stop.addEventListener("click", () => onStop && onStop());
  prompt.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      submit();
    }
  });

  return {
    node: el("div", { className: "composer" }, prompt, el("div", { className: "cp-bar" }, agent, mode, model, el("span", { className: "cp-gap" }), send, stop)),
    // While a turn runs, Stop takes Send's place.
    setRunning(running) {
      send.hidden = running;
      stop.hidden = !running;
    },
    clear: () => (prompt.value = ""),
    focus: () => prompt.focus(),
    set({ agent: name, mode: chosenMode }) {
      if (name) {
        agent.value = name;
        picked = true;
      }
      if (chosenMode) mode.value = chosenMode;
    },
    agent: () => agent.value,
  };
}
