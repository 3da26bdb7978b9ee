// An assistant's live events: open its stream by id, see the connection's
// state and each event as it arrives.
import { el } from "../dom.js";
import { streamLog } from "../stream_log.js";

const STATE_TEXT = { connecting: "Connecting…", open: "Open", closed: "Closed" };

export default {
  id: "assistant",
  title: "Assistant",
  place: "main",
  mount(root, app) {
    const agentId = el("input", { placeholder: "assistant id", className: "stream-id" });
    const open = el("button", { textContent: "Open stream" });
    const close = el("button", { textContent: "Close" });
    const state = el("span", { className: "stream-state", textContent: "Not open" });
    const log = streamLog();
    let shown = null; // the assistant whose events this view shows

    const showState = (text) => {
      state.textContent = text;
      state.dataset.state = text;
    };
    open.addEventListener("click", async () => {
      const id = agentId.value.trim();
      if (!id) return app.status("Enter an assistant id", { error: true });
      try {
        if (shown && shown !== id) await app.invoke("events_close", { agentId: shown });
        shown = id;
        log.clear();
        await app.invoke("events_open", { agentId: id });
        app.status(`Following ${id}`);
      } catch (error) {
        shown = null;
        app.status(app.errorText(error), { error: true });
      }
    });
    close.addEventListener("click", async () => {
      if (!shown) return;
      try {
        await app.invoke("events_close", { agentId: shown });
        showState("Not open");
        app.status(`Stopped following ${shown}`);
      } catch (error) {
        app.status(app.errorText(error), { error: true });
      }
    });
    agentId.addEventListener("keydown", (event) => {
      if (event.key === "Enter") open.click();
    });

    const unlistens = [
      app.listen("agent-stream", ({ payload }) => {
        if (payload.agent_id === shown) showState(STATE_TEXT[payload.state] ?? payload.state);
      }),
      app.listen("agent-event", ({ payload }) => {
        if (payload.agent_id === shown) log.add(payload.event);
      }),
    ];

    root.append(el("div", { className: "stream-bar" }, agentId, open, close, state), log.node);
    return () => {
      for (const pending of unlistens) pending.then((stop) => stop()).catch(() => {});
    };
  },
};
