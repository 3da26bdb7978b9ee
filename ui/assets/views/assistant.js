// Follows one of the person's Vorn assistants live: what it says, the tools
// it uses and the approvals it asks for, as a conversation.
import { el, field } from "../dom.js";
import { assistantFeed } from "../assistant_feed.js";
import { rawFolds } from "../stream_log.js";

const LAST = "vorn.assistant";
const STATE_TEXT = {
  connecting: "Connecting…",
  open: "Following live",
  closed: "Not following: the stream closed",
};

export default {
  id: "assistant",
  title: "Assistant",
  place: "main",
  mount(root, app) {
    const agentId = el("input", { className: "stream-id", value: localStorage.getItem(LAST) || "", spellcheck: false });
    const open = el("button", { className: "primary", textContent: "Follow" });
    const close = el("button", { textContent: "Stop following", disabled: true });
    const state = el("span", { className: "stream-state", role: "status", textContent: "Not following" });
    const empty = el("p", { className: "settings-note", textContent: "What the assistant says, the tools it uses and the approvals it asks for appear here as they happen." });
    const feed = assistantFeed(app);
    // The follow state is said once, beside the buttons; only errors are written under them.
    const bar = el("div", { className: "stream-bar" }, field("Assistant id", agentId), open, close, state);
    let shown = null; // the assistant whose events this view shows

    const showState = (text) => {
      state.textContent = text;
      state.dataset.state = text;
    };
    open.addEventListener("click", async () => {
      const id = agentId.value.trim();
      if (!id) return app.status("Enter the assistant's id (it is in the assistant's address in Vorn).", { error: true, near: bar });
      try {
        if (shown && shown !== id) await app.invoke("events_close", { agentId: shown });
        shown = id;
        feed.clear();
        showState("Connecting…");
        await app.invoke("events_open", { agentId: id });
        localStorage.setItem(LAST, id);
        close.disabled = false;
        app.status("");
      } catch (error) {
        shown = null;
        showState("Not following");
        app.status(app.errorText(error), { error: true, near: bar });
      }
    });
    close.addEventListener("click", async () => {
      if (!shown) return;
      try {
        await app.invoke("events_close", { agentId: shown });
        app.status("");
        shown = null;
        close.disabled = true;
        showState("Not following");
      } catch (error) {
        app.status(app.errorText(error), { error: true, near: bar });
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
        if (payload.agent_id !== shown) return;
        empty.hidden = true;
        feed.add(payload.event);
      }),
    ];
    const stopRaw = rawFolds(root, app.store);

    root.append(bar, empty, feed.node);
    return () => {
      stopRaw();
      for (const pending of unlistens) pending.then((stop) => stop()).catch(() => {});
    };
  },
};
