// What every window test's page shares: it drives the real front end as a
// person would (clicks, typing, keys) and writes what it sees as console
// lines "E2E <json>" for the window test to read.
import { store } from "./state.js";

export const report = (record) => console.log("E2E " + JSON.stringify(record));
export const $ = (selector, root = document) => root.querySelector(selector);
export const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export const text = (node) => (node ? node.textContent : null);

// Waits until `test` gives a true value and returns it.
export async function until(test, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(40);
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
  try {
    report({ check: name, ...(await work()) });
  } catch (error) {
    report({ check: name, failed: String(error && error.message ? error.message : error) });
  }
}

export const turnEnded = () => $(".cv .cp-stop").hidden && $(".cv-working").hidden;

// Sends a prompt from the shown composer and waits for the turn to end.
export async function runTurn({ agent, mode = "build", prompt }) {
  const view = shownView();
  const bubbles = () => $$(".cv .tr-bubble").length;
  const before = bubbles();
  if (agent) choose($(".cp-agent", view), agent);
  choose($(".cp-mode", view), mode);
  type($(".cp-prompt", view), prompt);
  press($(".cp-prompt", view), "Enter");
  await until(() => bubbles() > before && turnEnded(), "the turn to end");
}

export { store };
