// The window's frame: the sidebar (folders, sessions, views), one view shown
// at a time with its own fixed status place, the menu's items and the
// command menu. Views plug in through views/index.js.
import { invoke } from "./core.js";
import { listen } from "./event.js";
import { el } from "./dom.js";
import { errorText } from "./errors.js";
import { store, startSharedState, invokeTracked } from "./state.js";
import { views } from "./views/index.js";
import { sidebar } from "./sidebar.js";
import { commandMenu } from "./command-menu.js";
import { updateBanner } from "./updates.js";
import { startNotifications } from "./notifications.js";
import { question as confirmQuestion } from "./confirm.js";
import { earlierKept, forgetKept, forgetOwnKept, unsavedWork } from "./unsaved.js";
import { wrapTabFocus } from "./focus_wrap.js";

const DEVELOPER = "vorn.developer";
// The view shown last, so a page loaded again after its process crashed goes back to it.
const ROUTE = "vorn.route";

// Successes fade after this long; errors stay until the next status.
const FADE_AFTER_MS = 4000;

// One shown view: its body and its status. A status goes to the view's fixed
// place at the bottom, or beside the control or form given as `near` (an
// error belongs by what caused it). The view shows one status at a time;
// `show` answers a function that takes this status away while it is shown.
function viewFrame(title) {
  const body = el("div", { className: "view-body" });
  const status = el("p", { className: "view-status", role: "status" });
  const frame = el("section", { className: "view", hidden: true }, el("h1", { className: "view-title", textContent: title }), body, status);
  let nearLine = null; // the status shown beside a control, if any
  let fade = [];
  let shown = 0; // which status is shown, counted
  const write = (line, text, error) => {
    line.textContent = text;
    line.classList.toggle("error", error);
    line.classList.remove("fading");
  };
  const show = (text, { error = false, near = null } = {}) => {
    const mine = ++shown;
    const taken = () => mine === shown && show("");
    fade.forEach(clearTimeout);
    fade = [];
    text = text || "";
    write(status, "", false);
    nearLine?.remove();
    nearLine = null;
    if (!text) return taken;
    let line = status;
    if (near && near.isConnected) {
      line = nearLine = el("p", { className: "near-status", role: error ? "alert" : "status" });
      near.after(line);
    }
    write(line, text, !!error);
    if (!error)
      fade = [setTimeout(() => line.classList.add("fading"), FADE_AFTER_MS),
        setTimeout(() => (line === status ? write(status, "", false) : line.remove()), FADE_AFTER_MS + 1000)];
    return taken;
  };
  return { frame, body, show };
}

// What a view is given. `go(id, section)` shows another view (and a section of
// Settings); `status(text, {error, near})` is the view's status (see viewFrame).
function appFor(show, go) {
  return { invoke: invokeTracked, listen, store, status: show, errorText, go };
}

// Views are mounted once and stay mounted, so that nothing typed in them is
// lost by going elsewhere; developer views only once they are first shown.
function mountOnce(entry) {
  if (entry.mounted) return;
  entry.mounted = true;
  try {
    entry.mount();
  } catch (error) {
    entry.show(errorText(error), { error: true });
  }
}

function buildRoutes(host, go) {
  const routes = new Map();
  const settings = viewFrame("Settings");
  const sections = views.filter((view) => view.place === "settings");
  for (const view of views.filter((v) => v.place !== "settings")) {
    const { frame, body, show } = viewFrame(view.title);
    host.append(frame);
    routes.set(view.id, { view, frame, show, mount: () => view.mount(body, appFor(show, go)) });
  }
  host.append(settings.frame);
  routes.set("settings", {
    view: { id: "settings", title: "Settings", place: "main" },
    frame: settings.frame,
    show: settings.show,
    mount() {
      for (const section of sections) {
        const root = el("div", { className: "settings-section-body" });
        settings.body.append(el("section", { className: "settings-section", id: `settings-${section.id}` },
          el("h2", { textContent: section.title }), root));
        section.mount(root, appFor(settings.show, go));
      }
    },
  });
  return routes;
}

// Closing the window (its close button, Alt+F4, Quit) asks the page first,
// naming the folders where a turn runs that has not answered yet: with such a
// turn or unsaved text (the editor's, or text kept from before a crash that is
// neither restored nor discarded) the person decides, else the window closes.
// Every question is answered at once ("asking" or "close"): the program asks
// natively when no answer comes. Keeping the window answers "keep". While the
// question is open the program tells when its running turns change: with
// nothing left to hold the window the question goes and the window closes.
const plural = (n, one, more) => (n === 1 ? one : more);

// The open files' unsaved changes, then the texts kept from a crash; a file
// may have both.
function unsavedWords(unsaved) {
  const changed = (names) => (names.length === 1 ? `${names[0]} has unsaved changes` : `${names.length} files have unsaved changes: ${spokenList(names)}`);
  const open = [...new Set(unsaved.filter((item) => !item.kept).map((item) => item.name))];
  const kept = [...new Set(unsaved.filter((item) => item.kept).map((item) => item.name))];
  if (!kept.length) return changed(open);
  if (!open.length) return `${changed(kept)}, kept when the window stopped unexpectedly and not restored yet`;
  return `${changed(open)}, and unsaved text of ${spokenList(kept)} kept when the window stopped unexpectedly is not restored yet`;
}

function closeQuestion(running, unsaved) {
  const turns = running.length ? `${plural(running.length, "A turn is", "Turns are")} running in ${spokenList(running)}` : "";
  const them = plural(running.length, "it", "them");
  const keep = { name: "no", label: "Keep Working" };
  if (turns && !unsaved.length)
    return { text: `${turns}: stop ${them} and quit?`, answers: [keep, { name: "yes", label: "Stop and Quit", style: "destructive" }], cancel: "no", focus: "no" };
  if (!unsaved.length) return null;
  const files = unsavedWords(unsaved);
  if (turns)
    return {
      text: `${turns} and ${files}. Save them, stop ${them} and quit?`,
      // One choice loses work; saving is the way on, though it stops the turns too, so Enter keeps working.
      answers: [{ name: "yes", label: "Quit Without Saving", style: "destructive" }, keep, { name: "save", label: "Save and Quit", style: "suggested" }],
      cancel: "no",
      focus: "no",
    };
  return {
    text: `${files}. Save them before quitting?`,
    answers: [{ name: "yes", label: "Quit Without Saving", style: "destructive" }, { name: "no", label: "Cancel" },
      { name: "save", label: "Save", style: "suggested" }],
    cancel: "no",
    focus: "save",
  };
}

const spokenList = (names) => (names.length > 1 ? `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}` : names[0] || "");

// Saves everything unsaved; answers what could not be saved, in words, or nothing.
async function saveAll(unsaved) {
  const failed = [];
  for (const item of unsaved) {
    try {
      await item.save();
    } catch (error) {
      failed.push(errorText(error));
    }
  }
  return failed.length ? failed.join(" ") : null;
}

function listenForClose(saveFailed) {
  let open = null; // the open question, and the id of the newest request it answers
  listen("close-requested", async ({ payload }) => {
    const { id, running = [], update = false } = payload || {};
    const reply = (to, answer) => invoke("plugin:window|close_reply", { id: to, answer }).catch(() => {});
    if (update && !open) return;
    const turns = Array.isArray(running) ? running : [];
    const asked = closeQuestion(turns, unsavedWork());
    if (!asked) {
      // The person asked to quit, and what held the window has gone.
      open?.question.withdraw();
      open = null;
      forgetOwnKept();
      return reply(id, "close");
    }
    reply(id, "asking");
    if (open) {
      open.id = id;
      return open.question.update(asked);
    }
    const mine = (open = { question: confirmQuestion(asked), id });
    const answer = await mine.question.answer;
    // Withdrawn: the window closes already.
    if (answer === null) return;
    open = null;
    if (answer === "no") return reply(mine.id, "keep");
    // Quitting stops every running turn on the way out; unsaved text is saved or let go.
    if (answer === "save") {
      const failed = await saveAll(unsavedWork());
      if (failed) {
        saveFailed(failed);
        return reply(mine.id, "keep");
      }
    } else forgetKept();
    reply(mine.id, "close");
  });
}

// After the page's process crashed the program loads the page again: this
// page says so, and where the unsaved text it kept can be restored.
function reloadNotice(go, routeBefore) {
  const heading = el("strong", { className: "update-heading" });
  const notes = el("p", { className: "update-notes" });
  const show = el("button", { className: "primary", textContent: "Show in Files" });
  const dismiss = el("button", { textContent: "Dismiss" });
  const node = el("aside", { className: "page-reloaded", role: "alert", hidden: true },
    el("div", { className: "update-text" }, heading, notes), el("div", { className: "update-actions" }, show, dismiss));
  show.addEventListener("click", () => {
    node.hidden = true;
    go("files");
  });
  dismiss.addEventListener("click", () => (node.hidden = true));
  listen("page-reloaded", ({ payload }) => {
    // Back where the person was (the conversation goes on with its last session).
    store.set("pageReloaded", payload || {});
    if (routeBefore) go(routeBefore);
    heading.textContent = payload && payload.reason === "memory"
      ? "The window ran out of memory and was reloaded."
      : "The window stopped unexpectedly and was reloaded.";
    const kept = [...new Set(earlierKept().map((record) => record.path))];
    notes.textContent = kept.length ? `Your unsaved text in ${spokenList(kept)} was kept: restore it in Files.` : "";
    notes.hidden = show.hidden = !kept.length;
    node.hidden = false;
  });
  return node;
}

function start() {
  const routeBefore = localStorage.getItem(ROUTE);
  const host = el("main", { className: "view-host" });
  const developer = { on: localStorage.getItem(DEVELOPER) === "1" };
  let goFailed = null; // takes away the failure of the last Go item

  function go(id, section) {
    const entry = routes.get(id);
    if (!entry || (entry.view.place === "developer" && !developer.on)) return false;
    for (const other of routes.values()) other.frame.hidden = other !== entry;
    if (store.get("route") !== id) goFailed?.();
    mountOnce(entry);
    store.set("route", id);
    localStorage.setItem(ROUTE, id);
    if (section) document.getElementById(`${id}-${section}`)?.scrollIntoView();
    return true;
  }
  const routes = buildRoutes(host, go);

  const setDeveloper = (on) => {
    developer.on = on;
    localStorage.setItem(DEVELOPER, on ? "1" : "0");
    store.set("developer", on);
    if (!on && routes.get(store.get("route"))?.view.place === "developer") go("home");
  };

  const side = sidebar({ routes, go, developer, setDeveloper });
  const menu = commandMenu({ routes, go, developer });
  const column = el("div", { className: "main-column" }, reloadNotice(go, routeBefore), updateBanner(), host);
  document.getElementById("root").replaceChildren(el("div", { className: "shell" }, side, column), menu.node);

  // The portal's page of that name, in the browser. Its failure is about
  // that moment: it goes once the person goes to another view.
  const openPortalPage = (name) =>
    invoke("open_vorn_page", { path: `/portal/${name}` }).catch((error) => {
      goFailed = routes.get(store.get("route"))?.show(errorText(error), { error: true }) || null;
    });
  // Deep links: a view of that name, else the portal's page.
  const route = (name) => go(name) || openPortalPage(name);
  listen("menu", ({ payload }) => {
    if (payload === "search") menu.open();
    else if (payload === "new-conversation") {
      go("conversation");
      store.set("newConversation", Date.now());
    } else if (payload === "go:settings") go("settings");
    // The Go menu names the portal's pages, some of which share a name with a view here ("Files").
    else if (typeof payload === "string" && payload.startsWith("go:")) openPortalPage(payload.slice(3));
  });
  // A save the person asked for on quitting failed: Files shows why, and the window stays.
  listenForClose((text) => {
    go("files");
    routes.get("files")?.show(text, { error: true });
  });
  listen("deep-link", ({ payload }) => payload && payload.section && route(payload.section));

  store.set("developer", developer.on);
  wrapTabFocus();
  startNotifications();
  startSharedState();
  for (const entry of routes.values()) if (entry.view.place !== "developer") mountOnce(entry);
  // No live page is open when the front end starts.
  invoke("page_frame_live", { live: false }).catch(() => {});
  go("home");
}

start();
