// Fills the shared state from command answers and keeps it current from the
// program's events, so that no view needs a Refresh button.
import { invoke } from "./core.js";
import { listen } from "./event.js";
import { createStore } from "./store.js";

const CURRENT_FOLDER = "vorn.currentFolder";

export const store = createStore({
  appState: null,
  settings: null,
  folders: [],
  currentFolder: localStorage.getItem(CURRENT_FOLDER),
  agents: [],
  // Bumped whenever files of a folder may have changed: {folderId, at}.
  filesChanged: null,
});

const loaders = {
  async appState() {
    const state = await invoke("app_state");
    store.set("appState", state);
    const { server, custom_server, use_mcp, default_agent, starter, demo, ollama_key, ollama_model } = state;
    store.set("settings", { server, custom_server, use_mcp, default_agent, starter, demo, ollama_key, ollama_model });
  },
  async folders() {
    const folders = await invoke("folders_list");
    store.set("folders", folders);
    if (!folders.some((folder) => folder.id === store.get("currentFolder")))
      setCurrentFolder(folders.length ? folders[0].id : null);
  },
  async agents() {
    store.set("agents", await invoke("agents_detect"));
  },
};

export function setCurrentFolder(id) {
  if (id) localStorage.setItem(CURRENT_FOLDER, id);
  else localStorage.removeItem(CURRENT_FOLDER);
  store.set("currentFolder", id);
}

// Looks for the coding agents again (one may have been installed since).
export async function detectAgents() {
  await loaders.agents();
  return store.get("agents");
}

export function filesChanged(folderId) {
  store.set("filesChanged", { folderId, at: Date.now() });
}

// Reloads shared keys; a failed load leaves the key as it was.
function reload(...keys) {
  return Promise.all(keys.map((key) => loaders[key]().catch(() => {})));
}

// Commands whose success changes what a shared key holds.
const CHANGES = {
  folder_pick: ["folders"],
  folder_forget: ["folders"],
  settings_set_options: ["appState"],
  settings_set_server: ["appState"],
  set_demo: ["appState"],
  ollama_key_set: ["appState"],
  ollama_key_clear: ["appState"],
  auth_sign_in: ["appState"],
  auth_sso_finish: ["appState"],
  auth_enroll_finish: ["appState"],
  auth_sign_out: ["appState"],
};

// A folder's running preview ("previews": folder id -> address) or what was
// published from it while the program runs ("published": folder id -> {app, url}).
function sitesSet(key, folderId, value) {
  const next = { ...(store.get(key) || {}) };
  if (value === undefined) delete next[folderId];
  else next[folderId] = value;
  store.set(key, next);
}

// `invoke` for views: after a command that changes shared state, the state follows.
export async function invokeTracked(cmd, args) {
  const answer = await invoke(cmd, args);
  if (CHANGES[cmd]) reload(...CHANGES[cmd]);
  if (cmd === "fs_write") filesChanged(args.folderId);
  else if (cmd === "preview_start") sitesSet("previews", args.folderId, answer.url);
  else if (cmd === "preview_stop") sitesSet("previews", args.folderId, undefined);
  else if (cmd === "publish") sitesSet("published", args.args.folder_id, { app: answer.app, url: answer.url });
  return answer;
}

// Loads everything once and follows the events that change it.
export async function startSharedState() {
  await listen("auth-changed", () => reload("appState"));
  await reload("appState", "folders");
  reload("agents");
}
