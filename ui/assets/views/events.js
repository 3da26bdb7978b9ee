// The program's events as they arrive, newest first.
import { el } from "../dom.js";

const EVENTS = ["menu", "deep-link", "auth-changed", "account-connected", "session-event", "terminal-event",
  "agent-event", "agent-stream", "browser-live", "browser-live-state"];
const KEPT = 500;

function mount(root, app) {
  const list = el("ol", { className: "dev-events" });
  // Until the first event comes, say what will show here.
  const empty = el("p", { className: "dev-events-empty",
    textContent: `No events yet. What the program tells this window (menu choices, links that open Vorn, sign-ins and connected accounts, sessions, terminals, assistants and live browsers) shows here as it arrives, newest first; the last ${KEPT} are kept.` });
  for (const name of EVENTS)
    app.listen(name, ({ event, payload }) => {
      empty.hidden = true;
      list.prepend(el("li", { textContent: `${new Date().toLocaleTimeString()}  ${event}  ${JSON.stringify(payload)}` }));
      if (list.childElementCount > KEPT) list.lastElementChild.remove();
    });
  root.append(empty, list);
}

export default { id: "events", title: "Events", place: "developer", mount };
