// The conversation's head: the shown folder's preview and its publishing, each
// with its state, so the site the agent builds is a click away (the agent is
// told the person uses these two buttons).
import { el } from "./dom.js";

export function siteActions(app, shownFolder) {
  const preview = el("button", { type: "button", className: "cv-site-button", textContent: "Preview" });
  const previewState = el("span", { className: "cv-site-state" });
  const publish = el("button", { type: "button", className: "cv-site-button", textContent: "Publish…" });
  const publishState = el("span", { className: "cv-site-state" });
  const node = el("div", { className: "cv-site" },
    el("div", { className: "cv-site-action" }, preview, previewState),
    el("div", { className: "cv-site-action" }, publish, publishState));

  const folder = () => (app.store.get("folders") || []).find((f) => f.id === shownFolder()) || null;

  function draw() {
    const current = folder();
    const url = current && (app.store.get("previews") || {})[current.id];
    const published = current && (app.store.get("published") || {})[current.id];
    preview.disabled = publish.disabled = !current;
    preview.title = url ? `Show the newest build of ${current.name} again` : current ? `Serve ${current.name}'s built site in a window of its own` : "";
    previewState.textContent = url ? "Running" : "Not running";
    publishState.textContent = published ? `As ${published.app}` : "Not published yet";
    publishState.title = published ? published.url : "";
  }

  preview.addEventListener("click", async () => {
    const current = folder();
    if (!current) return;
    preview.disabled = true;
    previewState.textContent = "Starting…";
    try {
      await app.invoke("preview_start", { folderId: current.id });
      app.status("");
    } catch (error) {
      // Under the head, where the person looked.
      app.status(app.errorText(error), { error: true, near: node.closest(".cv-head") || node });
    }
    draw();
  });
  // Publishing needs a name and who may open it: the Publish view asks, with this folder chosen.
  publish.addEventListener("click", () => {
    const current = folder();
    if (!current) return;
    app.store.set("publishFolder", current.id);
    app.go("publish");
  });

  for (const key of ["folders", "previews", "published"]) app.store.subscribe(key, draw);
  draw();
  return { node, draw };
}
