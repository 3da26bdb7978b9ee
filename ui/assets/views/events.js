// The program's events as they arrive, newest first.
import { el } from "../dom.js";

const EVENTS = ["menu", "deep-link", "auth-changed", "account-connected", "session-event", "terminal-event",
  "agent-event", "agent-stream", "browser-live", "browser-live-state"];
const KEPT = 500;

function mount(root, app) {
  const list = el("ol", { className: "dev-events" });
  for (const name of EVENTS)
    app.listen(name, ({ event, payload }) => {
      list.prepend(el("li", { textContent: `${new Date().toLocaleTimeString()}  ${event}  ${JSON.stringify(payload)}` }));
      if (list.childElementCount > KEPT) list.lastElementChild.remove();
    });
  root.append(list);
}

export default { id: "events", title: "Events", place: "developer", mount };
