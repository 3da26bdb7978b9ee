// The program's own settings: the server address, options, demo mode, the
// Ollama key, the badge, and opening links and Vorn pages in the browser.
import { invoke } from "./core.js";
import { el, errorText, statusLine } from "./dom.js";

const AGENTS = ["", "claude", "codex", "opencode"];

function row(label, ...controls) {
  return el("div", { className: "settings-row" }, el("span", { textContent: label }), ...controls);
}

export async function settingsPanel(box) {
  const status = el("p", { className: "settings-status" });
  const { show: report } = statusLine(status);
  // Runs one command; shows its answer (or error) in the status line.
  const run = async (cmd, args, done = (answer) => (answer === null ? "Done" : JSON.stringify(answer))) => {
    try {
      report(done(await invoke(cmd, args)));
    } catch (error) {
      report(errorText(error), true);
    }
  };

  const state = await invoke("app_state").catch(() => ({}));

  const address = el("input", { className: "wide", placeholder: "vorn.example.com (empty: the default server)", value: state.custom_server ? state.server : "" });
  const setServer = el("button", { textContent: "Use this server" });
  setServer.addEventListener("click", () =>
    run("settings_set_server", { address: address.value }, (now) => `Server: ${now}`));

  const useMcp = el("input", { type: "checkbox", checked: !!state.use_mcp });
  const starter = el("input", { type: "checkbox", checked: !!state.starter });
  const agent = el("select", {}, ...AGENTS.map((name) => el("option", { value: name, textContent: name || "(default agent unchanged)" })));
  agent.value = state.default_agent || "";
  const saveOptions = el("button", { textContent: "Save options" });
  saveOptions.addEventListener("click", () =>
    run("settings_set_options", {
      useMcp: useMcp.checked,
      starter: starter.checked,
      defaultAgent: agent.value || null,
    }));

  const demo = el("input", { type: "checkbox", checked: !!state.demo });
  demo.addEventListener("change", () => run("set_demo", { on: demo.checked }));

  const ollamaKey = el("input", { type: "password", placeholder: "Ollama API key" });
  const setKey = el("button", { textContent: "Save key" });
  setKey.addEventListener("click", () => run("ollama_key_set", { key: ollamaKey.value }));
  const clearKey = el("button", { textContent: "Remove key" });
  clearKey.addEventListener("click", () => run("ollama_key_clear"));

  const badge = el("input", { type: "number", min: 0, value: 0, className: "settings-small" });
  const setBadge = el("button", { textContent: "Set badge" });
  setBadge.addEventListener("click", () => run("set_badge", { count: Number(badge.value) }));

  const link = el("input", { placeholder: "https://…" });
  const openLink = el("button", { textContent: "Open link" });
  openLink.addEventListener("click", () => run("open_link", { url: link.value }));
  const page = el("input", { placeholder: "/portal/…" });
  const openPage = el("button", { textContent: "Open Vorn page" });
  openPage.addEventListener("click", () => run("open_vorn_page", { path: page.value }));

  const picture = el("button", { textContent: "Feedback picture" });
  picture.addEventListener("click", () => run("feedback_snapshot"));

  box.append(
    row("Server", address, setServer),
    row("Options", el("label", {}, useMcp, " tools"), el("label", {}, starter, " starter"), agent, saveOptions),
    row("Demo mode", demo),
    row("Ollama", ollamaKey, setKey, clearKey),
    row("Badge", badge, setBadge),
    row("Browser", link, openLink, page, openPage),
    row("Feedback", picture),
    status,
  );
}
