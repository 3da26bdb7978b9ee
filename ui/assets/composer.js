// The composer: agent, mode and model, the prompt, and Send / Stop in one
// place. Enter sends, Shift+Enter breaks the line. OpenCode can also run on
// Vorn's model or an Ollama cloud model; the line under the bar says what is
// missing for the chosen one. In build mode the person may let the agent run
// commands; the session's one-by-one allowed commands are listed to drop.
import { addStylesheet, el } from "./dom.js";
import { AGENT_NAMES, installLine, missingDefault, preferredAgent } from "./agents.js";
import { detectAgents } from "./state.js";

let composers = 0;

// `onDraft(text)` hears each change of the typed text, "" once it is sent; it
// answers what the person should know when not all of the text is kept as a
// draft, which shows under the prompt.
export function createComposer(app, { onSend, onStop, onAllowAll, onDropRule, onDraft }) {
  const { store } = app;
  addStylesheet("/assets/session.css");
  const agent = el("select", { className: "cp-agent", ariaLabel: "Agent" });
  // Why the picker is locked, or why it offers other than the default agent, in words beside it.
  const agentWhy = el("span", { className: "cp-agent-why", hidden: true });
  const mode = el("select", { className: "cp-mode", ariaLabel: "Mode" },
    el("option", { value: "build", textContent: "Build" }), el("option", { value: "plan", textContent: "Plan" }));
  const provider = el("select", { className: "cp-provider", ariaLabel: "OpenCode's model" },
    el("option", { value: "own", textContent: "Its own models" }),
    el("option", { value: "vorn", textContent: "Vorn's model" }),
    el("option", { value: "ollama", textContent: "Ollama" }));
  const model = el("input", { className: "cp-model", placeholder: "Model (optional)", ariaLabel: "Model" });
  const hintText = el("span");
  const hintAction = el("button", { className: "cp-hint-action" });
  const hint = el("div", { className: "cp-hint", hidden: true }, hintText, hintAction);
  // The chosen agent is not installed: its install line, and a way to look again.
  const missingText = el("span", { className: "cp-missing-text" });
  const checkButton = el("button", { className: "cp-check-again", textContent: "Check again", type: "button" });
  const missingRow = el("div", { className: "cp-missing", hidden: true }, missingText, checkButton);
  const prompt = el("textarea", { className: "cp-prompt", rows: 1, placeholder: "Ask the agent to do something…", ariaLabel: "Prompt" });
  // The prompt is as tall as its text, between the stylesheet's least and
  // most heights; past the most it scrolls. While it is measured the
  // composer keeps its height, so the conversation above does not move (its
  // end followed would be lost). A hidden prompt has nothing to measure: it is
  // fitted when it is shown again (its width changes).
  let fittedWidth = 0;
  const fit = () => {
    fittedWidth = prompt.clientWidth;
    if (!fittedWidth) return void (prompt.style.height = "");
    node.style.minHeight = `${node.offsetHeight}px`;
    prompt.style.height = "auto";
    prompt.style.height = `${prompt.scrollHeight}px`;
    node.style.minHeight = "";
  };
  new ResizeObserver(() => prompt.clientWidth !== fittedWidth && fit()).observe(prompt);
  const draftNote = el("p", { className: "cp-draft-note", role: "status", hidden: true });
  const draft = (text) => {
    const note = (onDraft && onDraft(text)) || "";
    draftNote.textContent = note;
    draftNote.hidden = !note;
  };
  const send = el("button", { className: "cp-send primary", textContent: "Send" });
  // Why Send is off, beside it: the chosen agent is not installed.
  const sendWhy = el("span", { className: "cp-send-why", id: `cp-send-why-${++composers}`, hidden: true });
  send.setAttribute("aria-describedby", sendWhy.id);
  const stop = el("button", { className: "cp-stop", textContent: "Stop", hidden: true });
  const waiting = el("span", { className: "cp-waiting", textContent: "Waiting for the agent to finish…", hidden: true });
  const allowAll = el("input", { type: "checkbox", className: "cp-allow-all" });
  const allowNote = el("span", { className: "cp-allow-note" });
  const rules = el("span", { className: "cp-rules-list" });
  const rulesRow = el("div", { className: "cp-rules", hidden: true }, el("span", { textContent: "Allowed in this session:" }), rules);
  const allowRow = el("div", { className: "cp-allow" },
    el("label", { className: "cp-allow-label" }, allowAll, "Let the agent run commands"), allowNote, rulesRow);
  // A shown session's agent, which the picker shows and keeps; null for a new session.
  let kept = null;
  // Once the person picks an agent, shared-state updates no longer move it.
  let chosenByPerson = null;

  const drawAgents = () => {
    const agents = store.get("agents") || [];
    const found = new Map(agents.map((info) => [info.agent, info.found]));
    const chosen = kept || chosenByPerson || preferredAgent(agents, store.get("settings"));
    // A locked picker offers nothing else, so it is as narrow as its one agent.
    agent.replaceChildren(...Object.entries(AGENT_NAMES).filter(([value]) => !kept || value === kept).map(([value, name]) =>
      el("option", { value, textContent: found.get(value) === false ? `${name} (not installed)` : name })));
    agent.value = chosen;
    drawAgentWhy();
    drawProvider();
  };
  function drawAgentWhy() {
    const missing = !kept && !chosenByPerson && missingDefault(store.get("agents"), store.get("settings"));
    agentWhy.textContent = kept ? "A session keeps its agent" : missing ? `The default agent, ${AGENT_NAMES[missing] || missing}, isn't installed` : "";
    agentWhy.hidden = !agentWhy.textContent;
  }
  agent.addEventListener("change", () => {
    chosenByPerson = agent.value;
    drawAgentWhy();
    drawProvider();
  });

  // What letting it run commands means for the chosen agent. Codex keeps to
  // its own sandbox whatever is sent, so its switch is greyed.
  // The person's choice; Codex shows it unticked, as nothing changes for it.
  let allowWanted = false;
  function drawAllow() {
    const name = AGENT_NAMES[agent.value] || agent.value;
    const codex = agent.value === "codex";
    allowRow.hidden = mode.value !== "build";
    allowAll.disabled = codex;
    allowAll.checked = allowWanted && !codex;
    allowRow.classList.toggle("cp-allow-off", codex);
    allowNote.textContent = codex ? "Codex runs commands in its own sandbox either way: it can change this folder and nothing outside it."
      : allowAll.checked ? `${name} may run any command in this folder without asking.`
      : `${name} runs no commands; one it wants can be allowed on its own.`;
  }
  allowAll.addEventListener("change", () => {
    allowWanted = allowAll.checked;
    drawAllow();
    onAllowAll && onAllowAll(allowAll.checked);
  });
  mode.addEventListener("change", drawAllow);

  // Typed model names are kept per choice, so switching back and forth loses nothing.
  const typed = { own: "", ollama: null };
  let shownProvider = "own";
  const chosenProvider = () => (agent.value === "opencode" ? provider.value : "own");
  function drawProvider() {
    const now = chosenProvider();
    if (now !== shownProvider) {
      if (shownProvider !== "vorn") typed[shownProvider] = model.value;
      const settings = store.get("settings") || {};
      model.value = now === "vorn" ? "" : (typed[now] ?? settings.ollama_model ?? "");
      shownProvider = now;
    }
    provider.hidden = agent.value !== "opencode";
    model.hidden = now === "vorn";
    model.placeholder = now === "ollama" ? "Ollama model (qwen3-coder:480b-cloud)" : "Model (optional)";
    model.ariaLabel = now === "ollama" ? "Ollama model" : "Model";
    drawHint();
    drawAllow();
  }
  function drawHint() {
    const now = chosenProvider();
    const settings = store.get("settings") || {};
    const state = store.get("appState");
    let text = "", action = "", go = null;
    const missing = (store.get("agents") || []).find((info) => info.agent === agent.value && info.found === false);
    missingRow.hidden = !missing;
    if (missing) missingText.replaceChildren(`${AGENT_NAMES[missing.agent]} is not installed. `, ...installLine(missing.install_hint));
    // A send with an agent that is not there could only fail: Send waits for it, and says so.
    send.disabled = !!missing;
    sendWhy.textContent = missing ? `Send needs ${AGENT_NAMES[missing.agent]} installed` : "";
    sendWhy.hidden = !missing;
    if (now === "ollama" && !settings.ollama_key) {
      [text, action, go] = ["Ollama needs your API key (from ollama.com). Add it in Settings, then send.", "Add the key", () => app.go("settings", "options")];
    } else if (now === "vorn" && state && !state.signed_in) {
      [text, action, go] = ["Vorn's model needs you signed in to Vorn.", "Sign in", () => app.go("settings", "account")];
    }
    hint.hidden = !text;
    hintText.textContent = text;
    hintAction.textContent = action;
    hintAction.onclick = go;
  }
  async function checkAgain() {
    checkButton.disabled = true;
    try {
      const agents = await detectAgents();
      const info = agents.find((entry) => entry.agent === agent.value);
      if (info && info.found) app.status(`${AGENT_NAMES[info.agent]} is installed${info.version ? ` (${info.version})` : ""}.`);
      else app.status(`${AGENT_NAMES[agent.value]} is still not found. Install it, then check again.`, { error: true, near: missingRow });
    } catch (error) {
      app.status(app.errorText(error), { error: true, near: missingRow });
    } finally {
      checkButton.disabled = false;
    }
  }
  checkButton.addEventListener("click", checkAgain);
  provider.addEventListener("change", drawProvider);
  store.subscribe("agents", drawAgents);
  store.subscribe("settings", drawAgents);
  store.subscribe("appState", drawHint);
  drawAgents();

  const allowsAll = () => allowWanted && agent.value !== "codex";
  const submit = () => {
    if (send.hidden || send.disabled || !prompt.value.trim()) return;
    const turn = { prompt: prompt.value, agent: agent.value, mode: mode.value, ...modelChoice() };
    if (turn.mode === "build" && allowsAll()) turn.allow_all = true;
    onSend(turn);
  };
  // The model fields of a turn: the model, and for OpenCode which provider runs it.
  const modelChoice = () => {
    const now = chosenProvider();
    return { model: now === "vorn" ? "" : model.value.trim(), vorn_model: now === "vorn", ollama: now === "ollama" };
  };
  send.addEventListener("click", submit);
  prompt.addEventListener("input", () => {
    fit();
    draft(prompt.value);
  });
  stop.addEventListener("click", () => onStop && onStop());
  prompt.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      submit();
    }
  });

  let tiedError = null; // unsubscribes the shown error's cause
  function dropError() {
    tiedError?.();
    tiedError = null;
    if (node.nextElementSibling?.classList.contains("near-status")) app.status("");
  }
  const node = el("div", { className: "composer" }, prompt, draftNote,
      el("div", { className: "cp-bar" }, el("label", { className: "cp-field" }, "Agent", agent), agentWhy, provider,
        el("label", { className: "cp-field" }, "Mode", mode), model, el("span", { className: "cp-gap" }),
        el("span", { className: "cp-send-box" }, waiting, sendWhy, send, stop)), allowRow, missingRow, hint);
  return {
    node,
    // While a turn runs, or a sent one waits for the last agent to end, Stop takes Send's place.
    setRunning(running, { waitingForAgent = false } = {}) {
      send.hidden = running || waitingForAgent;
      stop.hidden = !send.hidden;
      waiting.hidden = !waitingForAgent;
      prompt.readOnly = waitingForAgent;
    },
    // The shown session's switch (or the folder's for a new one), and its allowed rules.
    setAllow(on, allowed = []) {
      allowWanted = !!on;
      rules.replaceChildren(...allowed.map((rule) => {
        const drop = el("button", { className: "cp-rule-drop", type: "button", textContent: "✕", title: `Stop allowing ${rule}`, ariaLabel: `Stop allowing ${rule}` });
        drop.addEventListener("click", () => onDropRule && onDropRule(rule));
        return el("span", { className: "cp-rule" }, el("code", { textContent: rule }), drop);
      }));
      rulesRow.hidden = !allowed.length;
      drawAllow();
    },
    // An error beside the composer; `until` = {key, gone(value)} takes it away
    // once the shared key shows its cause has gone.
    showError(text, until = null) {
      tiedError?.();
      tiedError = null;
      app.status(text, { error: true, near: node });
      if (!until) return;
      tiedError = store.subscribe(until.key, (value) => {
        if (!until.gone(value)) return;
        tiedError();
        tiedError = null;
        const line = node.nextElementSibling;
        if (line && line.classList.contains("near-status") && line.textContent === text) app.status("");
      });
    },
    // The turn started: its text and any error beside it go.
    sent() {
      prompt.value = "";
      fit();
      draft("");
      dropError();
    },
    // The typed text, and another draft shown in its place.
    text: () => prompt.value,
    setText(text) {
      prompt.value = text;
      draftNote.hidden = true;
      fit();
    },
    // Another session is shown: an error about the last one's send goes.
    dropError,
    allowsAll,
    focus: () => prompt.focus(),
    set({ agent: name, mode: chosenMode }) {
      if (name && !kept) {
        agent.value = chosenByPerson = name;
        drawAgentWhy();
        drawProvider();
      }
      if (chosenMode) mode.value = chosenMode;
      drawAllow();
    },
    agent: () => agent.value,
    // Shows `name` as the agent and keeps it there (a session goes on with its
    // own agent); null gives the choice back to the person.
    keepAgent(name) {
      kept = name || null;
      agent.disabled = !!kept;
      agent.title = kept ? `This session goes on with ${AGENT_NAMES[kept] || kept}. Start a new session to choose another agent.` : "";
      drawAgents();
    },
    modelChoice,
  };
}
