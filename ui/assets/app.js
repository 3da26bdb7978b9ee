// The front end at this stage: what app_state answers, and the program's
// events as they arrive. Each panel is a function that fills one section.
import { invoke } from "./core.js";
import { listen } from "./event.js";
import { errorText } from "./dom.js";
import { accountPanel } from "./signin.js";
import { workspacePanel } from "./workspace.js";
import { sessionPanel } from "./session.js";
import { settingsPanel } from "./settings.js";
import { portalPanel } from "./portal.js";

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

// One section per panel; the bar above shows one at a time.
function section(title) {
  const box = document.createElement("section");
  const heading = document.createElement("h2");
  heading.textContent = title;
  box.append(heading);
  const tab = document.createElement("button");
  tab.textContent = title;
  tab.addEventListener("click", () => showSection(box, tab));
  document.getElementById("tabs").append(tab);
  document.getElementById("root").append(box);
  if (!document.querySelector("#tabs .active")) showSection(box, tab);
  else box.hidden = true;
  return box;
}

function showSection(box, tab) {
  for (const other of document.querySelectorAll("#root > section")) other.hidden = other !== box;
  for (const other of document.querySelectorAll("#tabs > button")) other.classList.toggle("active", other === tab);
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
  const tabs = document.createElement("nav");
  tabs.id = "tabs";
  document.getElementById("root").append(header, tabs);
  // No live page is open when the front end starts.
  await invoke("page_frame_live", { live: false }).catch(() => {});
  await statePanel();
  await accountPanel(section("Account"));
  await workspacePanel(section("Working folders"));
  await sessionPanel(section("Coding sessions"));
  await portalPanel(section("Portal"));
  await settingsPanel(section("Settings"));
  await eventsPanel();
}

start();
