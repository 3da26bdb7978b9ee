// The program's own options: the server address, the default agent and tool
// switches, demo mode, the Ollama key, and opening Vorn pages in the browser.
import { el } from "../dom.js";
import { AGENT_NAMES, missingDefault, preferredAgent } from "../agents.js";

const AGENTS = [["", "First installed agent"], ...Object.entries(AGENT_NAMES)];

// What the chosen default means on this computer, or "" when the agent it
// names is there: new sessions start with another agent when it is missing.
function defaultAgentNote(chosen, agents) {
  const settings = { default_agent: chosen };
  if (missingDefault(agents, settings)) {
    const used = preferredAgent(agents, settings);
    return `${AGENT_NAMES[chosen] || chosen} isn't installed: new sessions start with ${AGENT_NAMES[used] || used}.`;
  }
  if (!agents?.length || agents.some((info) => info.found)) return "";
  return `${chosen ? `${AGENT_NAMES[chosen] || chosen} isn't installed, nor any other coding agent` : "No coding agent is installed"}: Home says how to install one.`;
}

// A row of controls under a heading; `name` is the heading's text and the
// accessible name of the row's first control.
function row(name, first, ...controls) {
  const id = `options-${name.toLowerCase().replace(/[^a-z]+/g, "-")}`;
  if (first.matches("input, select, textarea")) {
    first.id = id;
    return el("div", { className: "settings-row options-row" }, el("label", { className: "settings-label", htmlFor: id, textContent: name }), first, ...controls);
  }
  return el("div", { className: "settings-row options-row" }, el("span", { className: "settings-label", textContent: name }), first, ...controls);
}

function mount(root, app) {
  // Runs one command; its outcome is written under the row of the control that ran it.
  const run = async (control, cmd, args, done) => {
    const near = control.closest(".settings-row");
    try {
      const answer = await app.invoke(cmd, args);
      app.status(done(answer), { near });
    } catch (error) {
      app.status(app.errorText(error), { error: true, near });
    }
  };

  const address = el("input", { className: "wide", placeholder: "vorn.example.com (empty: the default server)" });
  const setServer = el("button", { textContent: "Use this server" });
  setServer.addEventListener("click", () => run(setServer, "settings_set_server", { address: address.value }, (now) => `Now using ${now}.`));

  const agent = el("select", { className: "settings-agent" }, ...AGENTS.map(([value, textContent]) => el("option", { value, textContent })));
  const agentNote = el("span", { className: "settings-note settings-row-note options-agent-note" });
  const drawAgentNote = () => {
    agentNote.textContent = defaultAgentNote(agent.value, app.store.get("agents"));
    agentNote.hidden = !agentNote.textContent;
  };
  agent.addEventListener("change", drawAgentNote);
  app.store.subscribe("agents", drawAgentNote);
  const useMcp = el("input", { type: "checkbox" });
  const starter = el("input", { type: "checkbox" });
  const saveOptions = el("button", { textContent: "Save options" });
  saveOptions.addEventListener("click", () =>
    run(saveOptions, "settings_set_options", { useMcp: useMcp.checked, starter: starter.checked, defaultAgent: agent.value || null }, () => "Options saved."));

  const demo = el("input", { type: "checkbox" });
  demo.addEventListener("change", () => run(demo, "set_demo", { on: demo.checked }, () => (demo.checked ? "Demo mode is on." : "Demo mode is off.")));

  const ollamaKey = el("input", { type: "password", placeholder: "Ollama API key", autocomplete: "off" });
  const ollamaState = el("span", { className: "settings-note" });
  const setKey = el("button", { textContent: "Save key" });
  setKey.addEventListener("click", () => run(setKey, "ollama_key_set", { key: ollamaKey.value }, () => ((ollamaKey.value = ""), "Key saved.")));
  const clearKey = el("button", { textContent: "Remove key" });
  clearKey.addEventListener("click", () => run(clearKey, "ollama_key_clear", {}, () => "Key removed."));

  const page = el("input", { placeholder: "/portal/today", spellcheck: false });
  const openPage = el("button", { textContent: "Open in browser" });
  openPage.addEventListener("click", () => run(openPage, "open_vorn_page", { path: page.value }, () => "Opened in your browser."));

  const fill = (settings) => {
    if (!settings) return;
    address.value = settings.custom_server ? settings.server : "";
    agent.value = settings.default_agent || "";
    useMcp.checked = !!settings.use_mcp;
    starter.checked = !!settings.starter;
    demo.checked = !!settings.demo;
    drawAgentNote();
    ollamaState.textContent = settings.ollama_key ? "A key is saved." : "No key saved.";
  };
  fill(app.store.get("settings"));
  drawAgentNote();
  app.store.subscribe("settings", fill);

  // Why the saved settings were not used at start (one another account could have put there, say).
  const problem = el("p", { className: "settings-note options-problem", role: "alert" });
  const drawProblem = (state) => {
    problem.textContent = state?.settings_problem ? `Your saved settings weren't used: ${state.settings_problem}.` : "";
    problem.hidden = !problem.textContent;
  };
  drawProblem(app.store.get("appState"));
  app.store.subscribe("appState", drawProblem);

  root.append(
    problem,
    row("Server", address, setServer),
    row("Default agent", agent, el("label", {}, useMcp, " Vorn tools for agents"), el("label", {}, starter, " Starter prompts"), saveOptions, agentNote),
    row("Demo mode", el("label", {}, demo, " Show demo data")),
    row("Ollama key", ollamaKey, setKey, clearKey, ollamaState),
    row("Vorn page", page, openPage),
  );
}

export default { id: "options", title: "Options", place: "settings", mount };
