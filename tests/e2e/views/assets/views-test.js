// Drives the views a person uses beside the conversation (an assistant's
// events, the labelled forms, the skip link, the smallest window) and writes
// what it sees as console lines "E2E <json>" for the window test.
import { invoke } from "./core.js";
import { $, $$, labelled, openView as open, report, setDeveloper, step, store, until, visible } from "./e2e-page.js";

async function assistant() {
  await step("assistant", async () => {
    const view = await open("assistant");
    const id = labelled(view, "Assistant id");
    if (!id) throw new Error("no field labelled Assistant id");
    id.value = "a1";
    $$("button", view).find((b) => b.textContent === "Follow").click();
    await until(() => $(".as-approval", view), "the approval card");
    await until(() => $(".as-tool", view)?.dataset.state === "done", "the tool call's result");
    // Streamed parts are drawn at the next frame.
    await until(() => $(".as-message .as-text", view)?.textContent.includes("Friday"), "the streamed part");
    const feed = $(".as-feed", view);
    const rawShown = $$("pre, details", view).some((node) => visible(node) && node.textContent.includes("{"));
    const seen = {
      text: feed.innerText,
      strong: $$(".as-message strong", view).map((n) => n.textContent),
      messages: $$(".as-message", view).length,
      tool: { name: $(".as-tool-name", view).textContent, state: $(".as-tool", view).dataset.state, count: $$(".as-tool", view).length },
      approval: {
        title: $(".as-approval-head", view).textContent,
        action: $$(".as-approval button", view).filter(visible).map((b) => b.textContent),
      },
      state: $(".stream-state", view).textContent,
      bottom: $(".view-status", view).textContent,
      rawShown,
    };
    await setDeveloper(true);
    const rawWithSwitch = $$(".raw-json", view).filter(visible).length;
    await setDeveloper(false);
    return { ...seen, rawWithSwitch, rawAfterOff: $$(".raw-json", view).filter(visible).length };
  });
}

// Every form control of these views has a name a screen reader can read
// (a label or aria-label); a placeholder alone is not one.
async function labels() {
  await step("labels", async () => {
    await setDeveloper(true);
    const unnamed = [];
    for (const id of ["preview", "publish", "portal", "portal-api", "assistant", "browser-live", "boxes", "settings"]) {
      const view = await open(id);
      const root = id === "settings" ? $("#settings-options", view) : view;
      for (const control of $$("input, select, textarea", root)) {
        if (control.type === "hidden") continue;
        const named = control.labels?.length || control.getAttribute("aria-label") || control.getAttribute("aria-labelledby");
        if (!named) unnamed.push(`${id}: ${control.tagName.toLowerCase()} ${control.placeholder || control.className || control.type}`);
      }
    }
    await setDeveloper(false);
    await open("home");
    return { unnamed };
  });
}

async function skipLink() {
  await step("skip-link", async () => {
    const focusable = $$("a[href], button, input, select, textarea, [tabindex]")
      .filter((node) => !node.disabled && node.tabIndex >= 0 && (visible(node) || node.classList.contains("skip-link")));
    const first = focusable[0];
    first.focus();
    const shownWhenFocused = first.getBoundingClientRect().bottom > 0;
    first.click();
    return {
      first: first.textContent,
      shownWhenFocused,
      landedOn: document.activeElement?.textContent,
      landedInView: !!document.activeElement?.closest(".view"),
    };
  });
}

// A kept session long enough to scroll, shown in the conversation and
// scrolled to its end.
async function longConversation() {
  const id = "long-session";
  const events = [{ type: "session.started", agent: "codex" }];
  for (let i = 1; i <= 30; i++)
    events.push({ type: "user.message", text: `Question ${i}` }, { type: "message", message_id: `m${i}`, text: `Answer ${i}` });
  localStorage.setItem("vorn.sessions", JSON.stringify([{ id, folderId: store.get("currentFolder"), agent: "codex", title: "Long", time: Date.now() }]));
  localStorage.setItem(`vorn.session.${id}`, JSON.stringify(events));
  const view = await open("conversation");
  store.set("openSession", `stored:${id}`);
  await until(() => $$(".tr-user", view).length === 30, "the long conversation");
  const scroller = $(".cv-scroll", view);
  await until(() => scroller.scrollTop > 0 && scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 2, "the conversation's end");
  return view;
}
// Whether the last answer is inside the conversation's visible area.
const endInSight = (view) => {
  const answers = $$(".turn", view);
  return answers.at(-1).getBoundingClientRect().bottom <= $(".cv-scroll", view).getBoundingClientRect().bottom + 1;
};

// At 960 x 620 (the window test resizes the window): the conversation's end
// still in sight, room for the sessions, Preview's controls apart and inside
// the view, Publish's fields in one column.
async function smallWindow() {
  const conversation = await longConversation();
  report({ check: "small-ready" });
  await step("small-window", async () => {
    await until(() => window.innerWidth <= 960 && window.innerHeight <= 620, "the small window");
    // The window's new size reaches the page's drawing a little later.
    const conversationEndInSight = await until(() => endInSight(conversation), "the conversation's end").then(() => true, () => false);
    const sessions = Array.from({ length: 9 }, (_, i) => ({ key: `s${i}`, title: `Session ${i + 1}`, agent: "Codex", time: Date.now() - i * 60000 }));
    store.set("sessions", sessions);
    await until(() => $$(".side-sessions li").length === sessions.length, "the sessions listed");
    const list = $(".side-sessions");
    const row = $(".side-sessions li").getBoundingClientRect().height;
    const sessionRows = Math.round((list.clientHeight / row) * 10) / 10;
    const side = $(".sidebar").getBoundingClientRect();
    const viewsInSight = $$(".side-views .side-item").every((item) => item.getBoundingClientRect().bottom <= side.bottom + 1);

    const preview = await open("preview");
    const body = $(".view-body", preview).getBoundingClientRect();
    const boxes = $$(".preview-controls select, .preview-controls input, .preview-controls button", preview).map((n) => n.getBoundingClientRect());
    let touching = 0;
    for (let i = 0; i < boxes.length; i++)
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i], b = boxes[j];
        const apartX = a.right + 3 <= b.left || b.right + 3 <= a.left;
        const apartY = a.bottom + 3 <= b.top || b.bottom + 3 <= a.top;
        if (!apartX && !apartY) touching++;
      }
    const clipped = boxes.filter((r) => r.right > body.right - 8 || r.left < body.left).length;

    const publish = await open("publish");
    const lefts = $$(".publish-form label.settings-row", publish).map((row) => Math.round($("input, select", row).getBoundingClientRect().left));
    await open("home");
    return { conversationEndInSight, sessionRows, viewsInSight, touching, clipped, controls: boxes.length, publishLefts: lefts };
  });
}

async function run() {
  await until(() => store.get("appState"), "the app state");
  await invoke("auth_sign_in", { email: "ana@example.com", password: "secret" });
  await assistant();
  await labels();
  await skipLink();
  await smallWindow();
  report({ check: "done" });
}

run();
