// A browser session an assistant handed over: open it by assistant and
// session id, see its state (with the server's words when it ends) and its events.
import { el } from "../dom.js";
import { streamLog } from "../stream_log.js";

const STATE_TEXT = {
  connecting: "Connecting…",
  open: "Open",
  refused: "Refused",
  gone: "No longer waiting",
  ended: "Ended",
  closed: "Closed",
};

export default {
  id: "browser-live",
  title: "Live browser",
  place: "main",
  mount(root, app) {
    const agentId = el("input", { placeholder: "assistant id", className: "stream-id" });
    const sid = el("input", { placeholder: "brw_… session id", className: "stream-id" });
    const open = el("button", { textContent: "Open" });
    const close = el("button", { textContent: "Close" });
    const state = el("span", { className: "stream-state", textContent: "Not open" });
    const detail = el("div", { className: "stream-detail" });
    const log = streamLog();
    let shown = null; // the session this view shows

    open.addEventListener("click", async () => {
      const session = sid.value.trim();
      const agent = agentId.value.trim();
      if (!agent || !session) return app.status("Enter the assistant id and the session id", { error: true });
      try {
        if (shown && shown !== session) await app.invoke("browser_live_close", { sid: shown });
        shown = session;
        log.clear();
        detail.textContent = "";
        await app.invoke("browser_live_open", { agentId: agent, sid: session });
        app.status(`Following ${session}`);
      } catch (error) {
        shown = null;
        app.status(app.errorText(error), { error: true });
      }
    });
    close.addEventListener("click", async () => {
      if (!shown) return;
      try {
        await app.invoke("browser_live_close", { sid: shown });
        state.textContent = "Not open";
        app.status(`Stopped following ${shown}`);
      } catch (error) {
        app.status(app.errorText(error), { error: true });
      }
    });

    const unlistens = [
      app.listen("browser-live-state", ({ payload }) => {
        if (payload.sid !== shown) return;
        state.textContent = STATE_TEXT[payload.state] ?? payload.state;
        detail.textContent = payload.detail ?? "";
        detail.classList.toggle("error", ["refused", "gone", "closed"].includes(payload.state) && !!payload.detail);
      }),
      app.listen("browser-live", ({ payload }) => {
        if (payload.sid === shown) log.add(payload.event);
      }),
    ];

    root.append(el("div", { className: "stream-bar" }, agentId, sid, open, close, state), detail, log.node);
    return () => {
      for (const pending of unlistens) pending.then((stop) => stop()).catch(() => {});
    };
  },
};
