// What every window test's page shares: it drives the real front end as a
// person would (clicks, typing, keys) and writes what it sees as console
// lines "E2E <json>" for the window test to read.
import { listen } from "./event.js";
import { store } from "./state.js";

export const report = (record) => console.log("E2E " + JSON.stringify(record));

// Tells the window test where the page is: its wait for the next report lasts
// while the page works, however slow the machine, and says where the page
// stopped if it stops. The latest place is told a few times a second at most.
const place = { step: null, at: null, telling: null };
export function progress(at) {
  place.at = at;
  place.telling ||= setTimeout(() => {
    place.telling = null;
    report({ progress: place.step ? `${place.step}: ${place.at}` : place.at });
  }, 200);
}
export const $ = (selector, root = document) => root.querySelector(selector);
export const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export const text = (node) => (node ? node.textContent : null);
// Resolves once every reaction the page has already queued (the promise
// continuations of a click, say) has run: nothing is waited for but those.
export const settled = () => new Promise((resolve) => setTimeout(resolve));

progress("the page's script started");

// A page loaded again after its process ended shows a notice and runs its
// script from the start: reported, so that a failure's reader knows why the
// reports begin again.
const reloaded = $(".page-reloaded");
if (reloaded)
  new MutationObserver(() => reloaded.hidden || report({ check: "page-reloaded", said: text(reloaded) })).observe(reloaded, {
    attributeFilter: ["hidden"],
  });

// The page's work shows as changes to it: its nodes, their attributes and
// text, a scroll. Watched only while a wait needs it (see until).
const changes = { count: 0, waits: 0, observer: null };
const noteChange = () => changes.count++;
function watchChanges(on) {
  changes.waits += on ? 1 : -1;
  if (on && !changes.observer) {
    changes.observer = new MutationObserver(noteChange);
    changes.observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    addEventListener("scroll", noteChange, { capture: true, passive: true });
  } else if (!on && changes.waits === 0) {
    changes.observer.disconnect();
    changes.observer = null;
    removeEventListener("scroll", noteChange, { capture: true, passive: true });
  }
}

// Waits until `test` gives a true value and returns it. A slow machine may
// take any time: the wait lasts while the page changes, telling the window
// test so, whose own wait then holds too, and ends, saying what it waited
// for, only once the page has stayed as it was for `quiet` ms of its time
// (a page the machine starves counts little of its wall time). Infinity: no
// bound of its own, for what the window test brings about, whose waits bound it.
export async function until(test, what, quiet = 60000) {
  const said = () => (typeof what === "function" ? what() : what);
  watchChanges(true);
  try {
    progress(`waiting for ${said()}`);
    let seen = changes.count;
    let still = 0;
    for (let last = performance.now(); ; ) {
      const value = test();
      if (value) {
        progress(said());
        return value;
      }
      if (changes.count !== seen) {
        seen = changes.count;
        still = 0;
        progress(`waiting for ${said()}`);
      } else if (still > quiet) {
        throw new Error(`stopped waiting for ${said()}: the page stayed as it was for ${Math.round(quiet / 1000)} s`);
      }
      await sleep(40);
      const now = performance.now();
      still += Math.min(now - last, 250);
      last = now;
    }
  } finally {
    watchChanges(false);
  }
}

export const shownView = () => $$(".view").find((view) => !view.hidden);
// The sidebar's button for a view ("home", "conversation", "files", ...).
export const viewOf = (id) => $(`.side-item[data-route="${id}"]`);
// Shows a view from the sidebar and answers it once it is shown.
export const openView = async (id) => {
  viewOf(id).click();
  await until(() => store.get("route") === id, `the ${id} view`);
  return shownView();
};
export const setDeveloper = async (on) => {
  const toggle = $(".side-developer-switch");
  if (toggle.checked !== on) toggle.click();
  await until(() => store.get("developer") === on, "the developer switch");
};
// The control a visible label names, found the way a person reads the form.
export const labelled = (root, name) =>
  $$("label", root).find((label) => label.textContent.trim().startsWith(name))?.control ?? null;
export const visible = (node) => !!node && node.getClientRects().length > 0;
export const type = (field, text) => {
  field.focus();
  field.value = text;
  field.dispatchEvent(new Event("input", { bubbles: true }));
};
export const press = (node, key, extra = {}) =>
  node.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...extra }));
export const choose = (select, value) => {
  select.value = value;
  select.dispatchEvent(new Event("change", { bubbles: true }));
};

// Runs `work` and reports its result under `name`, or what went wrong.
export async function step(name, work) {
  place.step = name;
  progress("started");
  try {
    report({ check: name, ...(await work()) });
  } catch (error) {
    report({ check: name, failed: String(error && error.message ? error.message : error) });
  }
}

export const turnEnded = () => $(".cv .cp-stop").hidden && $(".cv-working").hidden;

// The turns as the program tells them: how many prompts it has taken, and for
// each session the number of its last prompt and whether its agent has ended
// since. The conversation view draws each event as it comes, so a turn told
// ended here is drawn.
const turns = { prompts: 0, sessions: new Map(), seen: [], listening: null };
const followTurns = () =>
  (turns.listening ||= listen("session-event", ({ payload }) => {
    const { session_id: id, event } = payload || {};
    turns.seen = [...turns.seen.slice(-15), event?.type];
    if (event?.type === "user.message") turns.sessions.set(id, { prompt: ++turns.prompts, ended: false });
    else if (event?.type === "session.ended" && turns.sessions.has(id)) turns.sessions.get(id).ended = true;
  }));
// A test that holds once the turns started after this call have ended, their
// agents too, and the composer shows it.
export async function turnWatch() {
  await followTurns();
  const before = turns.prompts;
  return () => {
    const started = [...turns.sessions.values()].filter((session) => session.prompt > before);
    return started.length > 0 && started.every((session) => session.ended) && turnEnded();
  };
}

// Watches the names of the commands the page sends the program (`sent`, in
// order) until `stop()`.
export function watchCommands() {
  const sent = [];
  const onInvoke = (event) => sent.push(JSON.parse(event.detail).cmd);
  window.addEventListener("vorn:invoke", onInvoke, true);
  return { sent, stop: () => window.removeEventListener("vorn:invoke", onInvoke, true) };
}

// Sends a prompt from the shown composer and waits for the turn to end.
export async function runTurn({ agent, mode = "build", prompt }) {
  const view = shownView();
  const bubbles = () => $$(".cv .tr-bubble").length;
  const before = bubbles();
  const ended = await turnWatch();
  if (agent) choose($(".cp-agent", view), agent);
  choose($(".cp-mode", view), mode);
  type($(".cp-prompt", view), prompt);
  press($(".cp-prompt", view), "Enter");
  await until(() => bubbles() > before && ended(), () => `the turn to end (${turnState()})`);
}
// What a turn's wait saw (the last events' types among them), for the reader of its failure.
const turnState = () =>
  JSON.stringify({ sessions: [...turns.sessions.values()], seen: turns.seen, stop: !$(".cv .cp-stop").hidden, working: !$(".cv-working").hidden,
    bubbles: $$(".cv .tr-bubble").length });

// Resolves at the window's next frame.
export const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

// A box on the page for a drawing module's node: laid out, and gone after the check.
export async function onPage(node, check) {
  const box = document.createElement("div");
  box.style.cssText = "position:fixed;left:0;top:0;width:600px;height:400px;overflow:auto;opacity:0.01";
  box.append(node);
  document.body.append(box);
  try {
    return await check(box);
  } finally {
    box.remove();
  }
}

// Characters given to marked's lexer while `work` runs.
export async function lexed(work) {
  const { Lexer } = globalThis.marked;
  const lex = Lexer.prototype.lex;
  let count = 0;
  Lexer.prototype.lex = function (source) {
    count += source.length;
    return lex.call(this, source);
  };
  try {
    await work();
  } finally {
    Lexer.prototype.lex = lex;
  }
  return count;
}

// The rows a terminal output draws (parted by <br> within a line, by "\n"
// between lines): how many, the lengths of all but the last, how many line
// boxes they take on the page and the characters drawn.
export function drawnRows(box) {
  const rows = [...box.childNodes].map((child) => (child.nodeName === "BR" ? "\n" : child.textContent)).join("").replace(/\n$/, "").split("\n");
  const range = document.createRange();
  range.selectNodeContents(box);
  const tops = new Set([...range.getClientRects()].filter((rect) => rect.width > 0).map((rect) => Math.round(rect.top)));
  return { rows: rows.length, rowLengths: [...new Set(rows.slice(0, -1).map((row) => row.length))], lineBoxes: tops.size, chars: box.textContent.length };
}

// The Files terminal's output box and the text it shows.
export const output = () => $(".ws-output");
export const outputText = () => $(".term-lines", output()).textContent;

// Runs a command in the Files terminal and waits for its exit line.
export async function runCommand(line) {
  const field = $(".ws-command");
  field.value = line;
  press(field, "Enter");
  await until(() => /\[(exit code \d+|stopped)\]\n$/.test(outputText()), `the end of ${line}`);
  await frame();
  await frame();
}

export { store };
