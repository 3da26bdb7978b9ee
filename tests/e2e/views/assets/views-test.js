// Drives the views a person uses beside the conversation (an assistant's
// events, the labelled forms, the skip link, the smallest window) and writes
// what it sees as console lines "E2E <json>" for the window test.
import { invoke } from "./core.js";
import { $, $$, choose, labelled, openView as open, press, report, setDeveloper, step, store, text, type, until, visible } from "./e2e-page.js";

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

// Whether the focus ring of `node` is drawn where it can be seen: an outline
// (or ring shadow) of its own, not cut away by a box that clips its overflow.
function ringShown(node) {
  const style = getComputedStyle(node);
  const outline = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0;
  const shadow = style.boxShadow && style.boxShadow !== "none";
  if (!outline && !shadow) return false;
  const reach = outline ? Math.max(0, parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth)) : 2;
  const box = node.getBoundingClientRect();
  const inside = (inner) => box.left - reach >= inner.left && box.top - reach >= inner.top && box.right + reach <= inner.right && box.bottom + reach <= inner.bottom;
  if (!inside({ left: 0, top: 0, right: innerWidth, bottom: innerHeight })) return false;
  // A fixed box is clipped by the window alone.
  if (style.position === "fixed") return true;
  for (let up = node.parentElement; up; up = up.parentElement) {
    const clip = getComputedStyle(up);
    if (clip.overflowX === "visible" && clip.overflowY === "visible") continue;
    if (!inside(up.getBoundingClientRect())) return false;
  }
  return true;
}

// The window test presses Tab after Home's last control: where the focus
// lands next is a control with its ring in sight (or the focus leaves the page).
async function tabAfterHome() {
  await step("tab-after-home", async () => {
    const view = await open("home");
    const last = $$("button, input, select, textarea, a[href], [tabindex]", view).filter((node) => visible(node) && node.tabIndex >= 0).at(-1);
    let landed = null;
    // A Tab past the page's last control passes through the window and comes
    // back to the page's first (a blur, then a focus), and giving the window
    // the keyboard focuses `last` again: a blur on the way decides nothing, only
    // where the Tab lands does, or a page still without focus once the wait ends.
    const onFocus = (event) => event.target !== last && (landed = event.target);
    document.addEventListener("focusin", onFocus);
    last.focus();
    report({ check: "tab-ready", last: last.textContent.trim() });
    try {
      await until(() => landed, "the Tab press to land in the page");
    } catch (error) {
      if (document.hasFocus()) throw error;
      return { left: true };
    } finally {
      document.removeEventListener("focusin", onFocus);
    }
    return {
      left: false,
      landed: `${landed.tagName.toLowerCase()}.${landed.className}`,
      control: landed.matches("button, input, select, textarea, a[href], summary"),
      ring: landed.matches(":focus-visible") && ringShown(landed),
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

// A kept session with one of each thing a turn draws, for the tour.
function keepRichSession() {
  const id = "rich-session";
  const events = [
    { type: "session.started", agent: "claude", model: "claude-test" },
    { type: "user.message", text: "Add a notes page and run the tests" },
    { type: "reasoning", text: "The folder has **notes.txt**; a page beside it fits.\nMore thoughts." },
    { type: "plan.updated", items: [{ text: "Add notes.html", status: "completed" }, { text: "Run the tests", status: "in_progress" }] },
    { type: "step.started", step_id: "s1", kind: "file_edit", title: "notes.html" },
    { type: "step.completed", step_id: "s1", status: "ok",
      files: [{ path: "notes.html", change: "add", diff: "--- /dev/null\n+++ b/notes.html\n@@ -0,0 +1,2 @@\n+<h1>Notes</h1>\n+<p>first</p>" }] },
    { type: "step.started", step_id: "s2", kind: "command", title: "npm test", command: "npm test" },
    { type: "step.completed", step_id: "s2", status: "declined" },
    { type: "permission.denied", step_id: "s2", tool: "Bash", input: { command: "npm test" }, rule: "Bash(npm test)" },
    { type: "step.started", step_id: "s3", kind: "file_read", title: "notes.txt" },
    { type: "step.completed", step_id: "s3", status: "ok", output: "first" },
    { type: "message", message_id: "m1", text: "Added **notes.html**:\n\n```html\n<h1>Notes</h1>\n```\n\n- one\n- two\n\n| a | b |\n|---|---|\n| 1 | 2 |" },
    { type: "usage", input_tokens: 1200, output_tokens: 340 },
    { type: "turn.completed" },
    { type: "user.message", text: "And publish it" },
    { type: "error", message: "The agent stopped: rate limit reached. Try again in a minute." },
  ];
  localStorage.setItem("vorn.sessions", JSON.stringify([{ id, folderId: store.get("currentFolder"), agent: "claude", title: "Notes page", time: Date.now() }]));
  localStorage.setItem(`vorn.session.${id}`, JSON.stringify(events));
  return `stored:${id}`;
}

// The views a person can open, a new session's composer, Settings' later
// sections scrolled to, and the question on quitting with kept text.
const TOUR = ["home", "conversation", "composer", "files", "preview", "publish", "portal", "settings", "settings-options", "settings-access",
  "portal-api", "assistant", "browser-live", "boxes", "app-state", "events", "kept-question", "quit-question"];

const drawn = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

// A new session's composer: how much of the window it leaves the
// conversation (in lines of an answer), empty and with a long prompt, and
// whether Send stays in the window. It is shown with five lines typed.
async function composerRoom(view) {
  $(".cv-new", view).click();
  const composer = await until(() => { const node = $(".composer", view); return visible(node) && node; }, "the composer");
  const prompt = $(".cp-prompt", composer);
  const line = parseFloat(getComputedStyle($(".view-body", view)).fontSize) * 1.5;
  const measure = async (text) => {
    type(prompt, text);
    await drawn();
    const box = composer.getBoundingClientRect();
    const send = $(".cp-send", composer).getBoundingClientRect();
    return {
      height: Math.round(box.height),
      promptHeight: Math.round(prompt.getBoundingClientRect().height),
      conversationLines: Math.floor($(".cv-scroll", view).clientHeight / line),
      sendInSight: send.top >= box.top && send.bottom <= Math.min(box.bottom, innerHeight),
      inWindow: box.bottom <= innerHeight,
    };
  };
  const lines = (n) => Array.from({ length: n }, (_, i) => `Line ${i + 1} of the prompt`).join("\n");
  const empty = await measure("");
  const long = await measure(lines(40));
  const five = await measure(lines(5));
  return { composer: { empty, five, long, windowHeight: innerHeight } };
}

// Text an earlier page kept makes quitting ask (the window test presses
// Ctrl+Q): the question's room around and between its words and answers.
async function keptQuestion(size, { turn = false } = {}) {
  const ready = turn ? "quit" : "kept";
  if (turn) {
    // A turn that runs until it is stopped, as well as the kept text.
    const view = await open("conversation");
    $(".cv-new", view).click();
    choose($(".cp-agent", view), "codex");
    type($(".cp-prompt", view), "Keep going");
    press($(".cp-prompt", view), "Enter");
    await until(() => visible($(".cp-stop", view)), "the running turn");
  }
  const record = { folderId: store.get("currentFolder"), path: "notes.txt", text: "first\nkept words", base: null, page: "earlier" };
  const key = "vorn.kept:" + JSON.stringify([record.folderId, record.path, record.page]);
  localStorage.setItem(key, JSON.stringify(record));
  await open("files");
  report({ check: `tour-${size}-${ready}-ready` });
  const question = await until(() => $("dialog.ask[open]"), "the question on quitting");
  await drawn();
  const box = question.getBoundingClientRect();
  const words = $(".ask-text", question).getBoundingClientRect();
  const buttons = $$("button", question).map((button) => button.getBoundingClientRect());
  const top = Math.min(...buttons.map((b) => b.top));
  return {
    keep: async () => {
      $(".ask-no", question).click();
      localStorage.removeItem(key);
      if (!turn) return;
      const view = await open("conversation");
      $(".cp-stop", view).click();
      await until(() => visible($(".cp-send", view)), "the turn to stop");
    },
    seen: {
      question: {
        text: $(".ask-text", question).textContent,
        above: Math.round(words.top - box.top),
        between: Math.round(top - words.bottom),
        below: Math.round(box.bottom - Math.max(...buttons.map((b) => b.bottom))),
        inWindow: box.top >= 0 && box.bottom <= innerHeight && box.left >= 0 && box.right <= innerWidth,
        rows: new Set(buttons.map((b) => Math.round(b.top))).size,
        destructive: $$("button.destructive", question).length,
        labels: $$("button", question).map(text),
      },
    },
  };
}
// Home's composer with an agent chosen that is not installed: whether the
// picker shows all of its choice, and whether Send sits beside the reason it
// is off (on one line with it, right after it).
async function homeComposer(view) {
  const picker = $(".cp-agent", view);
  choose(picker, "opencode");
  await drawn();
  const measure = document.createElement("canvas").getContext("2d");
  const style = getComputedStyle(picker);
  measure.font = style.font;
  const chosen = picker.selectedOptions[0].textContent;
  // The arrow takes about a line's height at the end.
  const room = picker.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - parseFloat(style.fontSize);
  const send = $(".cp-send", view).getBoundingClientRect();
  const why = $(".cp-send-why", view).getBoundingClientRect();
  return {
    home: {
      chosen, agentCut: measure.measureText(chosen).width > room,
      why: text($(".cp-send-why", view)),
      sendBesideWhy: Math.abs((send.top + send.bottom) / 2 - (why.top + why.bottom) / 2) < send.height / 2 && send.left - why.right >= 0 && send.left - why.right < 24,
    },
  };
}

// The placeholders cut short in the shown view: text wider than its field.
function cutPlaceholders(view) {
  const measure = document.createElement("canvas").getContext("2d");
  return $$("input[placeholder]", view).filter(visible).filter((input) => {
    const style = getComputedStyle(input);
    measure.font = style.font;
    const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    return measure.measureText(input.placeholder).width > room;
  }).map((input) => input.placeholder);
}
// Controls reaching past the right edge of the view's scrolling body (cut or scrolled away).
const pastTheEdge = (view) => {
  const body = $(".view-body", view);
  const edge = body.getBoundingClientRect().right - (body.offsetWidth - body.clientWidth);
  return $$("button, input, select, textarea, a", body).filter((node) => visible(node) && node.getBoundingClientRect().right > edge + 1)
    .map((node) => node.textContent.trim() || node.placeholder || node.className);
};

// Every view at the window's present size: the window test takes a picture
// of each (F8 goes on) and reads what the page found in it.
let f8 = 0;
document.addEventListener("keydown", (event) => event.key === "F8" && f8++, true);
async function tour(size) {
  await until(() => (size === "small" ? window.innerWidth <= 960 : window.innerWidth >= 1500), `the ${size} window`);
  await setDeveloper(true);
  for (const stop of TOUR) {
    let after = null;
    await step(`tour-${size}-${stop}`, async () => {
      if (stop === "kept-question" || stop === "quit-question") {
        const asked = await keptQuestion(size, { turn: stop === "quit-question" });
        after = asked.keep;
        return { dark: matchMedia("(prefers-color-scheme: dark)").matches, cut: [], pastTheEdge: [], ...asked.seen };
      }
      const [id, section] = stop === "composer" ? ["conversation"] : stop.split(/-(?=options|access)/);
      const view = await open(id);
      let seen = {};
      if (stop === "conversation") {
        store.set("openSession", keepRichSession());
        await until(() => $(".tr-denied", view), "the kept session");
      }
      if (stop === "home") {
        seen = await homeComposer(view);
        after = () => choose($(".cp-agent", view), "codex");
      }
      if (stop === "composer") {
        seen = await composerRoom(view);
        after = () => type($(".cp-prompt", view), "");
      }
      if (section) $(`#settings-${section}`, view).scrollIntoView();
      else $(".view-body", view).scrollTop = 0;
      // The drawing after a view is shown or scrolled lands at the next frames.
      await drawn();
      return { dark: matchMedia("(prefers-color-scheme: dark)").matches, cut: cutPlaceholders(view), pastTheEdge: pastTheEdge(view), ...seen };
    });
    const seen = f8;
    await until(() => f8 > seen, "F8 after the picture", Infinity);
    await after?.();
  }
  await setDeveloper(false);
  await open("home");
}

async function run() {
  await until(() => store.get("appState") && store.get("currentFolder"), "the app state");
  const scenario = await invoke("fs_read", { folderId: store.get("currentFolder"), path: "scenario.txt" }).then((file) => file.text.trim(), () => "");
  if (scenario === "tour") {
    await invoke("auth_sign_in", { email: "ana@example.com", password: "secret" });
    await tour("large");
    report({ check: "tour-small-ready" });
    await tour("small");
    report({ check: "done" });
    return;
  }
  await invoke("auth_sign_in", { email: "ana@example.com", password: "secret" });
  await assistant();
  await labels();
  await skipLink();
  await tabAfterHome();
  await smallWindow();
  report({ check: "done" });
}

run();
