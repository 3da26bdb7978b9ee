// The coding agents as the front end names and picks them.
export const AGENT_NAMES = { claude: "Claude Code", codex: "Codex", opencode: "OpenCode" };

// The agent a new session starts with: the default one when it is installed,
// else the first installed one, else the default (whose install hint applies).
export function preferredAgent(agents, settings) {
  const wanted = settings && settings.default_agent;
  const installed = (agents || []).filter((info) => info.found).map((info) => info.agent);
  if (wanted && installed.includes(wanted)) return wanted;
  return installed[0] || wanted || "claude";
}

// The default agent when it is set but not installed while another agent is
// (new sessions then start with that other one); else null.
export function missingDefault(agents, settings) {
  const wanted = settings && settings.default_agent;
  const found = (agents || []).filter((info) => info.found);
  return wanted && found.length && !found.some((info) => info.agent === wanted) ? wanted : null;
}

// An install hint as text with its `commands` as code.
export function installLine(hint) {
  return (hint || "").split("`").map((part, index) => {
    if (index % 2 === 0) return part;
    const code = document.createElement("code");
    code.textContent = part;
    return code;
  });
}
