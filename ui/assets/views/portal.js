// The person's Vorn portal: who they are signed in as (in words) and the
// portal's pages, which open in the browser.
import { el } from "../dom.js";
import { rawFold, rawFolds, words } from "../stream_log.js";

const PAGES = [
  ["today", "Today", "What is on today"],
  ["needs-you", "Needs you", "What waits for your answer"],
  ["approvals", "Approvals", "What your assistants ask you to approve"],
  ["chat", "Chat", "Talk with your assistants"],
  ["work", "Work", "Work items"],
  ["documents", "Documents", "Your documents"],
  ["files", "Files", "Your files on Vorn"],
  ["apps", "Apps", "Apps you published"],
  ["code", "Code", "Code projects"],
  ["connections", "Connections", "Outside accounts your assistants use"],
  ["settings", "Settings", "Your account on Vorn"],
  ["help", "Help", "How Vorn works"],
];

function mount(root, app) {
  const { store } = app;
  const me = el("div", { className: "portal-me" });

  const showMe = async () => {
    const state = store.get("appState");
    if (!state?.signed_in) {
      me.replaceChildren(el("p", { className: "settings-note", textContent: "Sign in to see your account here; the pages below open in your browser either way." }));
      return;
    }
    try {
      const answer = await app.invoke("portal_api", { req: { method: "GET", path: "/me" } });
      me.replaceChildren(el("h2", { textContent: "You" }), words(answer), rawFold(answer));
    } catch (error) {
      me.replaceChildren(el("p", { className: "settings-note", textContent: app.errorText(error) }));
    }
  };

  const pages = el("ul", { className: "portal-pages" }, ...PAGES.map(([route, title, about]) => {
    const open = el("button", { className: "portal-page" }, el("strong", { textContent: title }), el("span", { textContent: about }));
    open.addEventListener("click", () =>
      app.invoke("open_vorn_page", { path: `/portal/${route}` })
        .then(() => app.status(`${title} is open in your browser.`, { near: pages }))
        .catch((error) => app.status(app.errorText(error), { error: true, near: pages })));
    return el("li", {}, open);
  }));

  rawFolds(root, store);
  root.append(me, el("h2", { textContent: "Open in your browser" }), pages);
  // Asked when the view is shown, and again when the sign-in changes while it is.
  const ask = () => store.get("route") === "portal" && showMe();
  store.subscribe("route", ask);
  store.subscribe("appState", ask);
}

export default { id: "portal", title: "Portal", place: "main", mount };
