// A browser an assistant handed over to the person: follow it by the
// assistant and the browser session, see in words where the handover stands
// (with the server's own words when it ends) and what happens in it.
import { el, field } from "../dom.js";
import { rawFolds, streamLog, summary } from "../stream_log.js";

const STATE_TEXT = {
  connecting: "Connecting to the browser…",
  open: "Following the browser live",
  refused: "You can't open this browser",
  gone: "This browser isn't waiting for you any more",
  ended: "The handover has ended",
  closed: "Closed",
};
const ENDED = new Set(["refused", "gone", "ended", "closed"]);

// The session's own events: a state change in words, anything else summarised.
function describe(event) {
  if (event && typeof event === "object" && event.type === "state" && typeof event.state === "string")
    return { kind: "Browser", text: event.state === "handed" ? "Handed over to you" : `Now ${event.state.replace(/_/g, " ")}` };
  if (typeof event === "string") return { kind: "Browser", text: event };
  if (event && typeof event === "object" && typeof event.url === "string") return { kind: "Page", text: event.title ? `${event.title} (${event.url})` : event.url };
  return { kind: "Browser", text: summary(event) };
}

export default {
  id: "browser-live",
  title: "Live browser",
  place: "main",
  mount(root, app) {
    const agentId = el("input", { className: "stream-id", spellcheck: false });
    const sid = el("input", { className: "stream-id", placeholder: "brw_…", spellcheck: false });
    const open = el("button", { className: "primary", textContent: "Follow" });
    const close = el("button", { textContent: "Stop following", disabled: true });
    const state = el("span", { className: "stream-state", role: "status", textContent: "Not following" });
    const detail = el("p", { className: "stream-detail", hidden: true });
    const intro = el("p", { className: "settings-note", textContent: "When an assistant hands its browser over to you, its id and the browser's session id are in the handover message." });
    const log = streamLog(describe);
    // The follow state is said once, on the State line; only errors are written under the buttons.
    const bar = el("div", { className: "stream-bar" }, field("Assistant id", agentId), field("Browser session", sid), open, close);
    let shown = null; // the session this view shows

    const showState = (name, text) => {
      state.textContent = STATE_TEXT[name] ?? name;
      state.dataset.state = name;
      detail.textContent = text ?? "";
      detail.hidden = !text;
      detail.classList.toggle("error", ENDED.has(name) && name !== "ended" && !!text);
      if (ENDED.has(name)) close.disabled = true;
    };

    open.addEventListener("click", async () => {
      const session = sid.value.trim();
      const agent = agentId.value.trim();
      if (!agent || !session) return app.status("Enter the assistant's id and the browser session's id.", { error: true, near: bar });
      try {
        if (shown && shown !== session) await app.invoke("browser_live_close", { sid: shown });
        shown = session;
        log.clear();
        showState("connecting");
        await app.invoke("browser_live_open", { agentId: agent, sid: session });
        close.disabled = false;
        app.status("");
      } catch (error) {
        shown = null;
        state.textContent = "Not following";
        app.status(app.errorText(error), { error: true, near: bar });
      }
    });
    close.addEventListener("click", async () => {
      if (!shown) return;
      try {
        await app.invoke("browser_live_close", { sid: shown });
        app.status("");
        shown = null;
        close.disabled = true;
        state.textContent = "Not following";
        detail.hidden = true;
      } catch (error) {
        app.status(app.errorText(error), { error: true, near: bar });
      }
    });

    const unlistens = [
      app.listen("browser-live-state", ({ payload }) => {
        if (payload.sid === shown) showState(payload.state, payload.detail);
      }),
      app.listen("browser-live", ({ payload }) => {
        if (payload.sid === shown) log.add(payload.event);
      }),
    ];
    const stopRaw = rawFolds(root, app.store);

    root.append(intro,
      bar,
      el("p", { className: "stream-line" }, el("strong", { textContent: "State: " }), state), detail, log.node);
    return () => {
      stopRaw();
      for (const pending of unlistens) pending.then((stop) => stop()).catch(() => {});
    };
  },
};
