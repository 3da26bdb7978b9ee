// Quitting and crashing with work in the window, driven as a person meets it:
// Ctrl+Q during a running turn and after an answer, closing while the page
// does not answer, and a crash of the page's process with unsaved text in the
// editor. The window test
// names the scenario in the work folder's "scenario.txt" and sends the real
// keys and closes; this page waits for each in turn.
import { invoke } from "./core.js";
import { earlierKept, keptTexts } from "./unsaved.js";
import { $, $$, choose, openView, press, report, runTurn, shownView, step, store, text, turnEnded, type, until, viewOf, visible } from "./e2e-page.js";

const WORK = "6f1d8a52-8a1e-4c39-9d3f-0d5a3b1c2e01";
const UNSAVED = "first\nunsaved words";
const openQuestion = (what) => until(() => $("dialog.ask[open]"), what);
const shown = (selector) => () => {
  const node = $(selector);
  return node && !node.hidden ? node : null;
};

// Before a report that the window test takes a screenshot at: the change is drawn.
const drawn = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

// F8 from the window test: the page goes on.
let f8 = 0;
document.addEventListener("keydown", (event) => event.key === "F8" && f8++, true);
const waitF8 = (seen, what) => until(() => f8 > seen, what, Infinity);

async function editNotes() {
  viewOf("files").click();
  const link = await until(() => $(`.ws-tree [data-path="notes.txt"]`), "the file tree");
  link.click();
  const area = $(".ed-text");
  await until(() => area.value === "first\n", "notes.txt in the editor");
  type(area, UNSAVED);
}

// Reports `name` once notes.txt is edited and the edit kept, with `key` set
// so that the page loaded after the window test's crash knows where it is.
const editedBeforeCrash = (name, key, value) =>
  step(name, async () => {
    await editNotes();
    await until(() => keptTexts().some((record) => record.text === UNSAVED), "the text to be kept");
    localStorage.setItem(key, value);
    return {};
  });

async function runningTurn() {
  await until(() => (store.get("agents") || []).length, "the agents");
  await step("turn-ready", async () => {
    viewOf("conversation").click();
    $(".cv-new").click();
    choose($(".cv .cp-agent"), "codex");
    type($(".cv .cp-prompt"), "Change a file and keep going");
    press($(".cv .cp-prompt"), "Enter");
    await until(() => $(".cv .tr-step.ok .tr-change"), "the file change");
    return {};
  });
  // Ctrl+Q from the window test; the person keeps working.
  await step("turn-asked", async () => {
    const question = await openQuestion("the question before quitting");
    const asked = { text: text($("p", question)), yes: text($(".ask-yes", question)), no: text($(".ask-no", question)),
      stopIsDestructive: $(".ask-yes", question).classList.contains("destructive"), focused: text(document.activeElement) };
    await drawn();
    report({ check: "turn-question" });
    await waitF8(0, "F8 after the screenshot");
    $(".ask-no", question).click();
    return { ...asked, running: !turnEnded() };
  });
  // Ctrl+Q again; this time the person stops the turn and quits.
  await step("turn-quit", async () => {
    const question = await openQuestion("the second question before quitting");
    const asked = text($("p", question));
    $(".ask-yes", question).click();
    return { text: asked };
  });
}

async function sendToClaude(prompt) {
  await until(() => (store.get("agents") || []).length, "the agents");
  viewOf("conversation").click();
  $(".cv-new").click();
  choose($(".cv .cp-agent"), "claude");
  type($(".cv .cp-prompt"), prompt);
  press($(".cv .cp-prompt"), "Enter");
}
const answers = () => $$(".cv .tr-answer").map((answer) => answer.textContent.trim());

// Claude Code has answered and its agent is still ending: Ctrl+Q from the
// window test quits at once.
async function answered() {
  await step("answered-ready", async () => {
    await sendToClaude("Answer and linger");
    await until(() => answers().includes("Answered."), "the answer");
    return {};
  });
}

// Ctrl+Q while the turn runs: the question is up when the turn answers, and
// with it gone the question goes and the window closes.
async function answersWhileAsked() {
  await step("asked-ready", async () => {
    await sendToClaude("Answer once asked");
    await until(() => $(".cv .cp-stop") && !$(".cv .cp-stop").hidden, "the running turn");
    return {};
  });
  await step("asked", async () => {
    const question = await openQuestion("the question before quitting");
    return { text: text($("p", question)) };
  });
}

// The page's answers to the close question are held until F8, as behind a
// long queue of events: the program must ask natively and not close.
function holdCloseAnswers() {
  const held = [];
  let holding = true;
  window.addEventListener("vorn:invoke", (event) => {
    if (!holding || !String(event.detail).includes('"cmd":"plugin:window|close_reply"')) return;
    event.stopImmediatePropagation();
    held.push(event.detail);
  }, true);
  return () => {
    holding = false;
    for (const detail of held) document.dispatchEvent(new CustomEvent("vorn:invoke", { detail }));
  };
}

async function busyThenHung() {
  let release = null;
  await step("busy-ready", async () => {
    await editNotes();
    release = holdCloseAnswers();
    await drawn();
    return {};
  });
  // The window test closes the window, sees the program's own question, and presses F8.
  await step("busy-asked", async () => {
    await waitF8(0, "F8 once the program asked");
    release();
    const question = await openQuestion("the page's question");
    const asked = text($("p", question));
    // The person keeps the window, but the answer is late: it reaches the
    // program only after the next close request, and must not cancel it.
    const releaseKeep = holdCloseAnswers();
    $(".ask-no", question).click();
    document.addEventListener("vorn:events", (event) => {
      if (!String(event.detail).includes('"close-requested"')) return;
      releaseKeep();
      // Then the page stops answering for good.
      for (;;);
    }, true);
    return { asked, kept: $(".ed-text").value };
  });
  report({ check: "hanging" });
}

async function crash() {
  if (localStorage.getItem("e2e.crashed") !== "1") {
    await editedBeforeCrash("crash-ready", "e2e.crashed", "1");
    return;
  }
  // The reloaded page.
  await step("reloaded", async () => {
    const banner = await until(shown(".page-reloaded"), "the notice of the reload");
    await drawn();
    return { heading: text($(".update-heading", banner)), notes: text($(".update-notes", banner)), view: text($(".view-title", shownView())) };
  });
  await step("offered", async () => {
    await waitF8(0, "F8 after the screenshot");
    $(".page-reloaded .primary").click();
    const offer = await until(shown(".ed-kept"), "the offer of the kept text");
    await drawn();
    return { view: text($(".view-title", shownView())), offer: text($("span", offer)), apart: room($("span", offer), ...$$("button", offer)) };
  });
  await step("restored", async () => {
    await waitF8(1, "F8 after the screenshot");
    $(".ed-kept .ed-restore").click();
    const area = $(".ed-text");
    await until(() => area.value === UNSAVED, "the kept text in the editor");
    const restored = { name: text($(".ed-name")), unsaved: !$(".ed-unsaved").hidden, offerGone: $(".ed-kept").hidden };
    $(".ed-save").click();
    await until(() => $(".ed-unsaved").hidden, "the save");
    await drawn();
    return restored;
  });
}

// The least room, in pixels, between the words of `words` and any of `buttons`
// and between the buttons, whichever way they sit apart.
function room(words, ...buttons) {
  const range = document.createRange();
  range.selectNodeContents(words);
  const boxes = [range.getBoundingClientRect(), ...buttons.map((button) => button.getBoundingClientRect())];
  let least = Infinity;
  for (let i = 0; i < boxes.length; i++)
    for (let j = i + 1; j < boxes.length; j++) {
      const [a, b] = [boxes[i], boxes[j]];
      least = Math.min(least, Math.max(b.left - a.right, a.left - b.right, b.top - a.bottom, a.top - b.bottom));
    }
  return Math.round(least);
}

// A question as the person meets it: its words, each answer with its style, and the answer Enter takes.
const seenQuestion = (question) => ({
  text: text($("p", question)),
  answers: $$("button", question).map((button) => ({ label: text(button), destructive: button.classList.contains("destructive") })),
  focused: text(document.activeElement),
});

// Text kept when the page crashed is unsaved until restored or discarded:
// quitting asks about it, Cancel keeps it, and Save writes it to its file.
async function keptUntilRestored() {
  const phase = localStorage.getItem("e2e.kept");
  if (!phase) {
    await editedBeforeCrash("kept-ready", "e2e.kept", "crashed");
    return;
  }
  if (phase === "saved") {
    await step("kept-after-restart", async () => {
      const files = await openView("files");
      await until(() => $(".ws-tree [data-path]", files), "the file tree");
      return { offered: !$(".ed-kept").hidden, kept: earlierKept().length };
    });
    return;
  }
  await step("kept-reloaded", async () => {
    await until(shown(".page-reloaded"), "the notice of the reload");
    return { view: text($(".view-title", shownView())) };
  });
  // Ctrl+Q from the window test, before Restore was pressed.
  await step("kept-asked", async () => {
    const question = await openQuestion("the question before quitting");
    const seen = seenQuestion(question);
    await drawn();
    report({ check: "kept-question" });
    await waitF8(0, "F8 after the screenshot");
    $(".ask-no", question).click();
    await until(() => !question.isConnected, "the question to go");
    return { ...seen, stillKept: earlierKept().map((record) => record.text) };
  });
  // Ctrl+Q again: this time the person saves.
  await step("kept-saving", async () => {
    const question = await openQuestion("the second question before quitting");
    const asked = text($("p", question));
    localStorage.setItem("e2e.kept", "saved");
    $(".ask-save", question).click();
    return { asked };
  });
}

// Text kept from a crash of a file that is open again with other unsaved
// text: quitting names both; Save saves the open text and keeps the window
// with the kept one, which was typed on the version before; Discard lets it go.
async function keptAndOpen() {
  if (localStorage.getItem("e2e.keptOpen") !== "crashed") {
    await editedBeforeCrash("kept-open-ready", "e2e.keptOpen", "crashed");
    return;
  }
  await step("kept-open-editing", async () => {
    await until(shown(".page-reloaded"), "the notice of the reload");
    const files = await openView("files");
    const link = await until(() => $(`.ws-tree [data-path="notes.txt"]`, files), "the file tree");
    link.click();
    const area = $(".ed-text");
    await until(() => area.value === "first\n" && !area.readOnly, "notes.txt in the editor");
    type(area, "first\nnewer words");
    return { offered: !$(".ed-kept").hidden };
  });
  // Ctrl+Q from the window test: the person saves.
  await step("kept-open-asked", async () => {
    const question = await openQuestion("the question before quitting");
    const seen = seenQuestion(question);
    $(".ask-save", question).click();
    const status = await until(() => $$(".view-status.error").find(visible), "why the kept text wasn't saved");
    return { ...seen, error: text(status), view: text($(".view-title", shownView())), editorUnsaved: !$(".ed-unsaved").hidden,
      stillKept: earlierKept().map((record) => record.text) };
  });
  await step("kept-open-discarded", async () => {
    $(".ed-kept .ed-discard").click();
    await until(() => $(".ed-kept").hidden, "the offer to go");
    return { kept: earlierKept().length };
  });
}

// Drafts and unsaved text each have their own room in the page's storage: a
// burst of typing writes the draft once, after it; a draft past its cap is
// kept cut, and the composer says so and keeps all of it; a long draft leaves
// the editor's unsaved text its room; and unsaved text that cannot be kept
// is said to be so. Characters past U+00FF take two bytes in any count.
async function budgets() {
  await step("budgets", async () => {
    const drafts = () => JSON.parse(localStorage.getItem("vorn.drafts") || "{}");
    const home = await openView("home");
    const prompt = $(".cp-prompt", home);
    const setItem = Storage.prototype.setItem;
    let draftWrites = 0;
    Storage.prototype.setItem = function (key, value) {
      if (key === "vorn.drafts") draftWrites++;
      return setItem.call(this, key, value);
    };
    for (let i = 1; i <= 40; i++) type(prompt, "Draft ".repeat(i));
    const writesWhileTyping = draftWrites;
    Storage.prototype.setItem = setItem;
    await until(() => drafts().home === "Draft ".repeat(40), "the typed draft in the storage");

    type(prompt, "\u0101".repeat(2_200_000));
    await until(() => drafts().home !== "Draft ".repeat(40), "the long draft in the storage");
    const note = $(".cp-draft-note", home);
    const draft = { stored: drafts().home.length, inComposer: prompt.value.length, note: note && visible(note) ? text(note) : "" };

    await editNotes();
    const area = $(".ed-text");
    const notKept = () => { const line = $(".ed-not-kept"); return line && visible(line) ? text(line) : ""; };
    type(area, "\u0101".repeat(500_000));
    await until(() => keptTexts().some((record) => record.text.length === 500_000) || notKept(), "the unsaved text kept, or why not");
    const keptWhole = keptTexts().some((record) => record.text.length === 500_000);
    type(area, "z".repeat((1 << 20) + 1));
    await until(() => !keptTexts().some((record) => record.path === "notes.txt"), "the text past the limit not kept");
    const tooLong = await until(notKept, "why the text is not kept");

    // Nothing is left unsaved, so the window closes without a question.
    type(area, "first\n");
    await until(() => !notKept(), "the note to go with the unsaved text");
    type(prompt, "");
    return { writesWhileTyping, draft, keptWhole, tooLong };
  });
}

// The conversation shown when the page ends comes back whole and writable:
// two Claude Code sessions, the first shown again from the sidebar, then the
// window test kills the page's process; later it quits and starts the
// program again.
const conversationSeen = () => ({
  view: text($(".view-title", shownView())), title: text($(".cv-title")), bubbles: $$(".cv .tr-bubble").map(text), answers: answers(),
  writable: visible($(".cv .cp-prompt")) && !$(".cv .cp-prompt").readOnly,
  readOnlyNote: $(".cv-readonly").hidden ? "" : text($(".cv-readonly")),
});
// Something was opened in the conversation: a session's title, with its composer or its read-only note.
const reopened = () => text($(".cv-title")) !== "New session" && (visible($(".cv .cp-prompt")) || !$(".cv-readonly").hidden);

async function conversationBack() {
  const phase = localStorage.getItem("e2e.restore");
  if (!phase) {
    await step("restore-ready", async () => {
      await until(() => (store.get("agents") || []).length, "the agents");
      await openView("conversation");
      for (const prompt of ["First question", "Second question"]) {
        $(".cv-new").click();
        await runTurn({ agent: "claude", prompt });
      }
      const first = await until(() => $$(".side-session").find((node) => node.title === "First question"), "the first session in the list");
      first.click();
      await until(() => text($(".cv-title")) === "First question" && answers().includes("First answer."), "the first session shown");
      localStorage.setItem("e2e.restore", "crashed");
      return {};
    });
    return;
  }
  if (phase === "crashed") {
    await step("restore-reloaded", async () => {
      await until(shown(".page-reloaded"), "the notice of the reload");
      await until(() => store.get("route") === "conversation" && reopened(), "a session in the conversation");
      return conversationSeen();
    });
    await step("restore-went-on", async () => {
      await runTurn({ prompt: "Go on after the crash" });
      localStorage.setItem("e2e.restore", "restarted");
      return conversationSeen();
    });
    return;
  }
  await step("restore-restarted", async () => {
    await openView("conversation");
    await until(reopened, "a session in the conversation");
    return conversationSeen();
  });
  await step("restore-went-on-again", async () => {
    await runTurn({ prompt: "Go on after the restart" });
    return conversationSeen();
  });
}

const scenarios = { restore: conversationBack, "kept-open": keptAndOpen, budgets, turn: runningTurn, answered, "answers-while-asked": answersWhileAsked, busy: busyThenHung, crash, kept: keptUntilRestored };
invoke("fs_read", { folderId: WORK, path: "scenario.txt" }).then(
  (file) => scenarios[file.text.trim()](),
  (error) => report({ check: "scenario", failed: String(error) }));
