// The front end at this stage: what app_state answers, and the program's
// events as they arrive. Each panel is a function that fills one section.
import { invoke } from "./core.js";
import { listen } from "./event.js";
import { errorText } from "./dom.js";
import { accountPanel } from "./signin.js";
import { workspacePanel } from "./workspace.js";
import { sessionPanel } from "./session.js";

const EVENTS = [
  "menu",
  "deep-link",
  "auth-changed",
  "account-connected",
  "agent-event",
  "agent-stream",
  "browser-live",
  "browser-live-state",
];

function section(title) {
  const box = document.createElement("section");
  const heading = document.createElement("h2");
  heading.textContent = title;
  box.append(heading);
  document.getElementById("root").append(box);
  return box;
}

async function statePanel() {
  const box = section("App state");
  const out = document.createElement("pre");
  out.id = "app-state";
  box.append(out);
  try {
    out.textContent = JSON.stringify(await invoke("app_state"), null, 2);
  } catch (error) {
    out.classList.add("error");
    out.textContent = errorText(error);
  }
}

async function eventsPanel() {
  const box = section("Events");
  const list = document.createElement("ol");
  list.id = "events";
  box.append(list);
  for (const name of EVENTS)
    await listen(name, ({ event, payload }) => {
      const item = document.createElement("li");
      item.textContent = `${new Date().toLocaleTimeString()}  ${event}  ${JSON.stringify(payload)}`;
      list.prepend(item);
    });
}

async function start() {
  const header = document.createElement("header");
  header.textContent = "Vorn";
  document.getElementById("root").append(header);
  // No live page is open when the front end starts.
  await invoke("page_frame_live", { live: false }).catch(() => {});
  await eventsPanel();
  await accountPanel(section("Account"));
  await statePanel();
  await workspacePanel(section("Working folders"));
  await sessionPanel(section("Coding sessions"));
}

start();
