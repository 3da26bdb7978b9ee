// The first screen: where the person is (signed in or not, which server),
// their folders, what to do next, and a composer for a new session.
import { el } from "../dom.js";
import { detectAgents, setCurrentFolder } from "../state.js";
import { createComposer } from "../composer.js";
import { AGENT_NAMES, installLine } from "../agents.js";
import { allowAllFor, rememberAllowAll } from "../session-store.js";
import { readDraft, writeDraft } from "../drafts.js";

const DRAFT = "home";

function accountLine(app) {
  const line = el("div", { className: "home-account" });
  const draw = () => {
    const state = app.store.get("appState");
    if (!state) return line.replaceChildren(el("span", { textContent: "Loading…" }));
    const server = el("strong", { className: "home-server", textContent: state.server });
    if (state.signed_in) return line.replaceChildren(el("span", { className: "home-signed-in", textContent: "● Signed in" }), " to ", server);
    const signIn = el("button", { className: "primary", textContent: "Sign in" });
    signIn.addEventListener("click", () => app.go("settings", "account"));
    line.replaceChildren(el("span", { className: "home-signed-out", textContent: "○ Not signed in" }), " · server ", server, " ", signIn);
  };
  app.store.subscribe("appState", draw);
  draw();
  return line;
}

function folderCards(app) {
  const list = el("ul", { className: "home-folders" });
  const draw = () => {
    const current = app.store.get("currentFolder");
    list.replaceChildren(...app.store.get("folders").map((folder) => {
      const card = el("button", { className: "home-folder", title: folder.path },
        el("strong", { textContent: folder.name }), el("span", { textContent: folder.path }));
      if (folder.id === current) card.setAttribute("aria-current", "true");
      card.addEventListener("click", () => setCurrentFolder(folder.id));
      return el("li", {}, card);
    }));
  };
  app.store.subscribe("folders", draw);
  app.store.subscribe("currentFolder", draw);
  draw();
  return list;
}

// What is missing before a turn can run, each with its way forward.
function nextSteps(app) {
  const list = el("ul", { className: "home-next" });
  const draw = () => {
    const steps = [];
    const state = app.store.get("appState");
    const agents = app.store.get("agents") || [];
    if (!app.store.get("folders").length) {
      const add = el("button", { textContent: "Add folder…" });
      add.addEventListener("click", () => app.invoke("folder_pick").then((folder) => folder && setCurrentFolder(folder.id))
        .catch((error) => app.status(app.errorText(error), { error: true, near: list })));
      steps.push(el("li", {}, "Add the folder your project lives in: ", add));
    }
    if (agents.length && !agents.some((info) => info.found)) {
      const check = el("button", { className: "home-check-agents", textContent: "Check again", type: "button" });
      check.addEventListener("click", async () => {
        check.disabled = true;
        try {
          const found = (await detectAgents()).filter((info) => info.found);
          if (found.length) app.status(`Found ${found.map((info) => AGENT_NAMES[info.agent] || info.agent).join(", ")}.`);
          else app.status("No coding agent found yet. Install one, then check again.", { error: true, near: list });
        } catch (error) {
          app.status(app.errorText(error), { error: true, near: list });
        } finally {
          check.disabled = false;
        }
      });
      steps.push(el("li", {}, "Install a coding agent, then check again: ", check,
        el("ul", {}, ...agents.map((info) => el("li", {}, `${AGENT_NAMES[info.agent] || info.agent}: `, ...installLine(info.install_hint))))));
    }
    if (state && !state.signed_in) steps.push(el("li", { textContent: "Sign in to use Vorn's hosted model and your portal (agents with their own accounts work without it)." }));
    list.replaceChildren(...steps);
    list.hidden = !steps.length;
  };
  for (const key of ["appState", "agents", "folders"]) app.store.subscribe(key, draw);
  draw();
  return list;
}

function mount(root, app) {
  // The conversation starts the turn; this composer keeps the text and shows
  // the error when it cannot start, and the conversation is shown once it has.
  const composer = createComposer(app, {
    onSend: (turn) => app.store.set("startTurn", { turn, from: composer, started: () => app.go("conversation") }),
    onAllowAll: (on) => rememberAllowAll(app.store.get("currentFolder"), on),
    onDraft: (text) => writeDraft(DRAFT, text),
  });
  composer.setText(readDraft(DRAFT));
  const drawAllow = () => composer.setAllow(allowAllFor(app.store.get("currentFolder")));
  app.store.subscribe("currentFolder", drawAllow);
  drawAllow();
  root.append(
    accountLine(app),
    nextSteps(app),
    el("h2", { textContent: "Start a session" }),
    composer.node,
    el("h2", { textContent: "Working folders" }),
    folderCards(app),
  );
}

export default { id: "home", title: "Home", place: "main", mount };
