// What app_state answers, as it changes.
import { el } from "../dom.js";

function mount(root, app) {
  const out = el("pre", { className: "dev-state" });
  const draw = (state) => (out.textContent = state ? JSON.stringify(state, null, 2) : "Not loaded yet.");
  draw(app.store.get("appState"));
  app.store.subscribe("appState", draw);
  root.append(out);
}

export default { id: "app-state", title: "App state", place: "developer", mount };
