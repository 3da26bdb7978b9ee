// Leads the conversation as a person does (see conversation_test.cpp) and
// writes what it sees as console lines "E2E <json>" for the window test.
import { invoke } from "./core.js";
import { listen } from "./event.js";
import { $, $$, choose, press, report, runTurn, shownView, step, store, text, settled, turnEnded, turnWatch, type, until, viewOf } from "./e2e-page.js";

const visible = (node) => !!node && !node.closest("[hidden]") && node.getClientRects().length > 0;
// A bounded wait for a condition, answered as whether it came.
const comes = (test, what, ms) => until(test, what, ms).then(() => true, () => false);
const conversation = () => $(".cv");
const scroller = () => $(".cv .cv-scroll");
const atEnd = () => {
  const s = scroller();
  return s.scrollHeight > s.clientHeight + 100 && s.scrollTop + s.clientHeight >= s.scrollHeight - 2;
};
// The sessions whose prompt `text` went out, and those whose agent has ended.
const prompted = new Map();
const ended = new Set();
listen("session-event", ({ payload: { session_id: id, event } }) => {
  if (event.type === "user.message") prompted.set(event.text, id);
  if (event.type === "session.ended") ended.add(id);
});
// The answer to the start of `prompt` is held until that turn has ended, as a
// busy machine may bring it after all of the turn's events.
async function answerStartAfterItsEnd(prompt) {
  let call = null;
  let held = null;
  let turnEnded = false;
  let turnId = null;
  await listen("session-event", ({ payload: { session_id: id, event } }) => {
    if (event.type === "user.message" && event.text === prompt) turnId = id;
    else if (event.type === "session.ended" && id === turnId && !turnEnded) {
      turnEnded = true;
      if (held) document.dispatchEvent(new CustomEvent("vorn:reply", { detail: held }));
    }
  });
  document.addEventListener("vorn:invoke", (event) => {
    const message = JSON.parse(event.detail);
    if (message.cmd === "session_start" && message.args?.args?.prompt === prompt) call = message.id;
  });
  window.addEventListener("vorn:reply", (event) => {
    if (turnEnded || held || call === null || JSON.parse(event.detail).id !== call) return;
    event.stopImmediatePropagation();
    held = event.detail;
  }, true);
}
const jump = () => $(".cv .tr-jump");
const scrollUp = () => {
  scroller().scrollTop = 0;
  return comes(() => visible(jump()), "Jump to latest");
};
const freshSession = () => {
  viewOf("conversation").click();
  $(".cv-new").click();
};
// The status line right after a composer, if any.
const besideComposer = (composer) => {
  const line = composer.nextElementSibling;
  return line && line.classList.contains("near-status") ? line : null;
};

// A kept Codex session long enough to scroll.
function keepLongSession() {
  const events = [{ type: "session.started", agent: "codex" }];
  for (let i = 1; i <= 30; i++)
    events.push({ type: "user.message", text: `Question ${i}` }, { type: "message", message_id: `m${i}`, text: `Answer ${i}` });
  localStorage.setItem("vorn.sessions", JSON.stringify([{ id: "long", folderId: store.get("currentFolder"), agent: "codex", title: "Long", time: Date.now() }]));
  localStorage.setItem("vorn.session.long", JSON.stringify(events));
}

async function follow() {
  // A prompt over 80 characters names its session cut, and says so.
  await step("long-title", async () => {
    freshSession();
    const prompt = "Write a long answer about this folder: what each file holds, how the parts fit together, and what to try next";
    await runTurn({ agent: "codex", prompt });
    const named = (title) => title?.startsWith("Write a long answer");
    const kept = await until(() => JSON.parse(localStorage.getItem("vorn.sessions") || "[]").find((entry) => named(entry.title)), "the kept session");
    const listed = $$(".side-session-title").map(text).find(named);
    return { head: text($(".cv-title")), listed, kept: kept.title };
  });
  await step("follow", async () => {
    const followed = await comes(atEnd, "the end of the long answer");
    const jumpWhileUp = await scrollUp();
    jump().click();
    const jumpBrings = await comes(() => atEnd() && !visible(jump()), "the end after Jump to latest");
    await scrollUp();
    await answerStartAfterItsEnd("And a short one");
    await runTurn({ prompt: "And a short one" });
    await until(() => $(".cv .cp-prompt").value === "", "the start's answer");
    const endedAfterAnswer = turnEnded();
    const newTurnAtEnd = await comes(atEnd, "the end after a new turn");
    await scrollUp();
    keepLongSession();
    store.set("openSession", "stored:long");
    await until(() => $$(".cv .tr-user").length === 30, "the kept session");
    const openedAtEnd = await comes(atEnd, "the kept session's end");
    return { followed, jumpWhileUp, jumpBrings, endedAfterAnswer, newTurnAtEnd, openedAtEnd, jumpAfterOpen: visible(jump()) };
  });
}

async function stoppedStep() {
  await step("stopped-step", async () => {
    freshSession();
    choose($(".cv .cp-agent"), "codex");
    type($(".cv .cp-prompt"), "Build it");
    press($(".cv .cp-prompt"), "Enter");
    await until(() => $(".cv .tr-step"), "the running step");
    $(".cv .cp-stop").click();
    await until(() => turnEnded() && $$(".cv .tr-meta").map(text).includes("Stopped."), "the turn to stop");
    return {
      marks: $$(".cv .tr-step-mark").map((mark) => mark.textContent.trim()),
      stoppedMarks: $$(".cv .tr-meta").map(text).filter((line) => line === "Stopped.").length,
    };
  });
}

async function allowSwitch() {
  await step("allow-switch", async () => {
    freshSession();
    const view = conversation();
    const box = $(".cp-allow-all", view);
    const state = () => ({ shown: visible(box), checked: box.checked, disabled: box.disabled });
    const note = () => text($(".cp-allow-note", view));
    choose($(".cp-mode", view), "build");
    choose($(".cp-agent", view), "claude");
    const claude = state();
    const claudeNote = note();
    choose($(".cp-agent", view), "codex");
    const codex = state();
    const codexNote = note();
    choose($(".cp-mode", view), "plan");
    const plan = state();
    choose($(".cp-agent", view), "claude");
    choose($(".cp-mode", view), "build");
    box.click();
    await runTurn({ prompt: "Run the tests" });
    // A new session in this folder starts with the folder's choice; another folder's does not.
    $(".cv-new").click();
    const rememberedForFolder = box.checked;
    const folderButton = (name) => $$(".side-folders .side-item").find((button) => button.textContent === name);
    folderButton("spare").click();
    await until(() => store.get("folders").find((folder) => folder.name === "spare").id === store.get("currentFolder"), "the other folder");
    const otherFolder = box.checked;
    folderButton("work").click();
    await until(() => box.checked, "the work folder's choice again");
    return { claude, claudeNote, codex, codexNote, plan, rememberedForFolder, otherFolder };
  });
}

// A turn in a new session with Claude Code, every command asked about: the
// view and the row of the command the agent was refused.
async function refusedTurn(prompt) {
  freshSession();
  const view = conversation();
  choose($(".cp-agent", view), "claude");
  choose($(".cp-mode", view), "build");
  const box = $(".cp-allow-all", view);
  if (box.checked) box.click();
  await runTurn({ prompt });
  return { view, row: await until(() => $(".cv .tr-denied"), "the refused command") };
}

// Sends a refused row's turn again and waits until that turn has ended.
async function sendAgain(row) {
  const bubbles = () => $$(".cv .tr-bubble").length;
  const before = bubbles();
  $(".tr-send-again", row).click();
  await until(() => bubbles() > before && turnEnded(), "the turn sent again");
}

// One refused command allowed in this session: the turn sent again runs with
// that rule only; a dropped rule goes with no later turn.
async function allowRule() {
  await step("allow-rule", async () => {
    const { view, row } = await refusedTurn("Run npm test");
    const refused = { text: text($(".tr-denied-text", row)), command: text($(".tr-denied-command", row)), allow: text($(".tr-allow", row)) };
    // What the row follows: its step's title, or what else is there.
    const prior = row.previousElementSibling;
    const rowAfter = prior?.matches(".tr-step") ? text($(".tr-step-title", prior)) : prior?.className ?? "";
    $(".tr-allow", row).click();
    const rules = $$(".cp-rule code", view).map(text);
    await sendAgain(row);
    const again = $$(".cv .tr-bubble").at(-1).textContent;
    $(".cp-rule-drop", view).click();
    const rulesAfterDrop = $$(".cp-rule code", view).map(text);
    const allowAgain = !!$(".tr-allow", row);
    await runTurn({ prompt: "Once more" });
    return { refused, rowAfter, rules, again, rulesAfterDrop, allowAgain };
  });
}

// A refused command that no one rule allows: the row says so and offers every
// command for the session, which the turn sent again runs with.
async function allowForSession() {
  await step("allow-session", async () => {
    const { view, row } = await refusedTurn("Build and test");
    const refused = { command: text($(".tr-denied-command", row)), note: text($(".tr-denied-note", row)), allow: text($(".tr-allow", row)) };
    $(".tr-allow", row).click();
    const rules = $$(".cp-rule code", view).map(text);
    const allowed = text($(".tr-denied-allowed", row));
    await sendAgain(row);
    return { refused, rules, allowed };
  });
}

// Sent while the last agent is still ending: shown as waiting, with Stop, and
// started by itself once it has ended.
async function waiting() {
  const answers = () => $$(".cv .tr-answer").map((answer) => answer.textContent.trim());
  const bubbles = () => $$(".cv .tr-bubble").length;
  const send = (prompt) => {
    type($(".cv .cp-prompt"), prompt);
    press($(".cv .cp-prompt"), "Enter");
  };
  const waitingShown = () => visible($(".cv .cp-waiting")) && visible($(".cv .cp-stop"));
  await step("follow-up-waits", async () => {
    freshSession();
    choose($(".cv .cp-agent"), "claude");
    choose($(".cv .cp-mode"), "build");
    send("Answer and linger");
    await until(() => answers().includes("Answered."), "the answer");
    const sendAtAnswer = await comes(() => visible($(".cv .cp-send")), "Send at the answer");
    send("Follow-up");
    const shownWaiting = await comes(waitingShown, "the waiting line");
    await until(() => bubbles() === 2 && turnEnded(), "the follow-up to run");
    return { sendAtAnswer, shownWaiting, answers: answers(), error: text(besideComposer($(".cv .composer"))) ?? "" };
  });
  await step("approval-waits", async () => {
    freshSession();
    choose($(".cv .cp-agent"), "claude");
    choose($(".cv .cp-mode"), "plan");
    send("Plan and linger");
    const card = await until(() => $(".cv .tr-proposed"), "the plan card");
    const approve = $(".tr-approve", card);
    await until(() => !approve.disabled && visible(approve), "Approve plan to work");
    approve.click();
    const shownWaiting = await comes(waitingShown, "the waiting line");
    await until(() => bubbles() === 2 && turnEnded(), "the build turn to run");
    return { shownWaiting, answers: answers() };
  });
  // Stop while the follow-up waits: it never starts and its text stays typed.
  await step("stop-while-waiting", async () => {
    freshSession();
    choose($(".cv .cp-agent"), "claude");
    choose($(".cv .cp-mode"), "build");
    send("Answer and linger");
    await until(() => answers().includes("Answered."), "the answer");
    send("Never runs");
    // Stop at once: the start may not have reached the program's wait yet.
    await until(waitingShown, "the waiting line");
    $(".cv .cp-stop").click();
    const error = await until(() => besideComposer($(".cv .composer"))?.textContent, "the error beside the composer");
    await until(() => ended.has(prompted.get("Answer and linger")), "the stopped agent to end");
    return {
      error,
      kept: $(".cv .cp-prompt").value,
      editable: !$(".cv .cp-prompt").readOnly,
      send: visible($(".cv .cp-send")),
      waiting: visible($(".cv .cp-waiting")),
      bubbles: $$(".cv .tr-bubble").map(text),
    };
  });
}

// A send that cannot start (a model name the agent can't be given) keeps its
// text in the composer it was typed in, with the error beside it.
async function sendsThatCannotStart() {
  const send = async (composer, prompt) => {
    choose($(".cp-agent", composer), "codex");
    choose($(".cp-mode", composer), "build");
    type($(".cp-model", composer), "-bad");
    type($(".cp-prompt", composer), prompt);
    press($(".cp-prompt", composer), "Enter");
    const error = await until(() => besideComposer(composer)?.textContent, "the error beside the composer");
    return { shown: text($(".view-title", shownView())), kept: $(".cp-prompt", composer).value, error };
  };
  await step("home-send-fails", async () => {
    viewOf("home").click();
    return send($(".composer", shownView()), "Fix the build");
  });
  await step("conversation-send-fails", async () => {
    freshSession();
    return send($(".cv .composer"), "Fix it here");
  });
}

// F8 from the window test: the page goes on.
let f8 = 0;
document.addEventListener("keydown", (event) => event.key === "F8" && f8++, true);
// What the Home and Conversation composers show: the status beside each, and their text.
const composers = () => {
  const seen = (composer) => ({ error: text(besideComposer(composer)) ?? "", kept: $(".cp-prompt", composer).value, missing: !$(".cp-missing", composer).hidden });
  const home = $$(".view").find((view) => text($(".view-title", view)) === "Home");
  return { home: seen($(".composer", home)), conversation: seen($(".cv .composer")) };
};

// With no working folder: the error says to add one, beside the composer that kept the text.
async function noFolder() {
  const send = async (composer, prompt) => {
    type($(".cp-prompt", composer), prompt);
    press($(".cp-prompt", composer), "Enter");
    const error = await until(() => besideComposer(composer)?.textContent, "the error beside the composer");
    return { error, kept: $(".cp-prompt", composer).value };
  };
  await step("no-folder", async () => {
    viewOf("home").click();
    const home = await send($(".composer", shownView()), "Start here");
    freshSession();
    const conversationSend = await send($(".cv .composer"), "Start there");
    return { home, conversation: conversationSend };
  });
  // Add folder…: the desktop's picker (the window test's) chooses one. What
  // is seen once both errors went, or when they stay, is the report.
  await step("folder-added", async () => {
    $(".side-add").click();
    const added = await until(() => store.get("folders").find((folder) => folder.id === store.get("currentFolder")), "the added folder");
    await until(() => !composers().home.error && !composers().conversation.error, "both errors to go").catch(() => {});
    return { ...composers(), folder: added.path };
  });
}

// Claude Code is not installed: with it chosen, Send is off and says why
// beside it, Enter sends nothing and the text stays; once Check again has
// found it, Send is on and a send starts the session.
async function withoutClaude() {
  const sendState = (composer) => {
    const send = $(".cp-send", composer);
    const why = document.getElementById(send.getAttribute("aria-describedby") || "");
    return { enabled: !send.disabled, why: visible(why) && why.closest(".composer") === composer ? text(why) : "" };
  };
  const tryToSend = async (composer, prompt) => {
    choose($(".cp-agent", composer), "claude");
    type($(".cp-prompt", composer), prompt);
    press($(".cp-prompt", composer), "Enter");
    $(".cp-send", composer).click();
    // Whatever those would start has been asked for by now.
    await settled();
    return sendState(composer);
  };
  const started = [];
  document.addEventListener("vorn:invoke", (event) => {
    const message = JSON.parse(event.detail);
    if (message.cmd === "session_start") started.push(message.args?.args?.prompt);
  });
  await step("claude-missing", async () => {
    viewOf("home").click();
    const home = await tryToSend($(".composer", shownView()), "Start on Home");
    freshSession();
    const conversationSend = await tryToSend($(".cv .composer"), "Start here");
    const seen = composers();
    return { home: { ...seen.home, ...home }, conversation: { ...seen.conversation, ...conversationSend }, started: [...started] };
  });
  // The window test installs Claude Code and presses F8; Check again on Home finds it.
  await step("claude-found", async () => {
    await until(() => f8 > 0, "F8 once Claude Code is installed", Infinity);
    viewOf("home").click();
    $(".cp-check-again", shownView()).click();
    await until(() => store.get("agents").find((info) => info.agent === "claude").found, "Claude Code to be found");
    const home = $(".composer", shownView());
    const seen = composers();
    const before = { home: { ...seen.home, ...sendState(home) }, conversation: { ...seen.conversation, ...sendState($(".cv .composer")) } };
    press($(".cp-prompt", home), "Enter");
    await until(() => started.includes("Start on Home"), "the session started from Home");
    await until(() => $$(".cv .tr-answer").some((answer) => answer.textContent.includes("Short.")) && turnEnded(), "Claude Code's answer");
    return { ...before, started: [...started] };
  });
}

// A Claude Code conversation kept by Claude Code, continued and stopped while
// its answer streams; after a restart it reopens as the person left it.
const shownTurns = () => ({
  prompts: $$(".cv .tr-bubble").map(text),
  answers: $$(".cv .tr-answer").map((answer) => answer.textContent.trim()),
  stoppedMarks: $$(".cv .tr-meta").map(text).filter((line) => line === "Stopped.").length,
});
const CLAUDE_CONVERSATION = "claude:6a1e0c52-7f3d-4b8e-9c21-0d4b5e6f7a80";

async function stopClaudeTurn() {
  await step("stopped-claude", async () => {
    viewOf("conversation").click();
    const kept = await until(() => $$(".side-session").find((item) => item.title === "Add a dark mode"), "the kept conversation");
    kept.click();
    await until(() => $$(".cv .tr-bubble").length === 1, "its transcript");
    choose($(".cv .cp-mode"), "build");
    type($(".cv .cp-prompt"), "Go ahead");
    press($(".cv .cp-prompt"), "Enter");
    await until(() => shownTurns().answers.includes("Adding the toggle now"), "the streamed answer");
    $(".cv .cp-stop").click();
    await until(() => turnEnded() && ended.has(prompted.get("Go ahead")), "the turn to stop");
    const seen = shownTurns();
    return { answer: seen.answers.at(-1), stoppedMarks: seen.stoppedMarks };
  });
}

async function reopenClaudeTurn() {
  await step("reopened-claude", async () => {
    viewOf("conversation").click();
    await until(() => store.get("openSession") === CLAUDE_CONVERSATION && $$(".cv .tr-bubble").length === 2, "the reopened conversation");
    const last = $$(".cv .turn").at(-1).lastElementChild;
    return { ...shownTurns(), lastIsStop: last.classList.contains("tr-meta") && text(last) === "Stopped." };
  });
}

// The answer to the start of `prompt` is held until release(), as an agent
// that takes long to end holds a follow-up's start.
function holdStartOf(prompt) {
  let call = null;
  let held = null;
  let holding = true;
  document.addEventListener("vorn:invoke", (event) => {
    const message = JSON.parse(event.detail);
    if (message.cmd === "session_start" && message.args?.args?.prompt === prompt) call = message.id;
  });
  window.addEventListener("vorn:reply", (event) => {
    if (!holding || call === null || JSON.parse(event.detail).id !== call) return;
    event.stopImmediatePropagation();
    held = event.detail;
  }, true);
  return {
    answered: () => held !== null,
    release() {
      holding = false;
      if (held) document.dispatchEvent(new CustomEvent("vorn:reply", { detail: held }));
    },
  };
}

// Reports `name` once the window shows what is there, and goes on at the window test's F8 (after its screenshot).
async function shot(name) {
  const seen = f8;
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  report({ check: name });
  await until(() => f8 > seen, `F8 after the screenshot ${name}`, Infinity);
}

// Each session keeps its own draft and its own waiting send; drafts come back after a reload.
async function drafts() {
  const composer = () => $(".cv .composer");
  const prompt = () => $(".cv .cp-prompt");
  const seen = () => ({
    text: prompt().value, editable: !prompt().readOnly, send: visible($(".cv .cp-send")), waiting: visible($(".cv .cp-waiting")),
    error: text(besideComposer(composer())) ?? "",
  });
  const send = (words) => {
    type(prompt(), words);
    press(prompt(), "Enter");
  };
  const openListed = async (title) => {
    const item = await until(() => $$(".side-session").find((node) => node.title === title), `the session ${title} in the list`);
    item.click();
    await until(() => text($(".cv-title")) === title, `the session ${title} shown`);
  };
  const home = () => $(".cp-prompt", $$(".view").find((view) => text($(".view-title", view)) === "Home"));
  // The prompts whose turn has ended, agent and all.
  const finished = new Set();
  const lastPrompt = new Map();
  await listen("session-event", ({ payload: { session_id: id, event } }) => {
    if (event.type === "user.message") lastPrompt.set(id, event.text);
    if (event.type === "session.ended" && lastPrompt.has(id)) finished.add(lastPrompt.get(id));
  });
  if (localStorage.getItem("e2e.drafts") === "reload") {
    await step("drafts-reloaded", async () => {
      await until(() => store.get("route") === "home", "the first view");
      const onHome = home().value;
      viewOf("conversation").click();
      $(".cv-new").click();
      return { home: onHome, newSession: prompt().value };
    });
    return;
  }
  await step("drafts-waiting", async () => {
    freshSession();
    choose($(".cv .cp-agent"), "claude");
    choose($(".cv .cp-mode"), "build");
    const other = await turnWatch();
    send("Question for S2");
    await until(other, "the turn of S2 to end");
    freshSession();
    send("Answer and linger");
    await until(() => $$(".cv .tr-answer").some((answer) => answer.textContent.includes("Answered.")), "S1's answer");
    await until(() => visible($(".cv .cp-send")), "Send once S1 has answered");
    const start = holdStartOf("Follow-up for S1");
    send("Follow-up for S1");
    await until(() => visible($(".cv .cp-waiting")), "S1's waiting line");
    const inS1 = seen();
    await shot("drafts-s1-waiting");
    await openListed("Question for S2");
    const inS2 = seen();
    type(prompt(), "Typed for S2");
    await shot("drafts-s2-typed");
    // S1's agent ends and its follow-up starts while S2 is shown.
    await until(start.answered, "the start of S1's follow-up to be answered");
    start.release();
    await until(() => finished.has("Follow-up for S1"), "S1's follow-up to run");
    await settled();
    const afterS1Ran = seen();
    await openListed("Answer and linger");
    const backInS1 = { ...seen(), bubbles: $$(".cv .tr-bubble").map(text) };
    await openListed("Question for S2");
    return { inS1, inS2, afterS1Ran, backInS1, s2Again: seen() };
  });
  // Typed and not sent: Home's text, and a new session's; then the page is loaded again.
  await step("drafts-typed", async () => {
    viewOf("home").click();
    type(home(), "Home draft");
    freshSession();
    type(prompt(), "New session draft");
    viewOf("home").click();
    localStorage.setItem("e2e.drafts", "reload");
    return {};
  });
  location.reload();
  await new Promise(() => {});
}

async function run() {
  await until(() => store.get("appState") && (store.get("agents") || []).length, "the app state and agents");
  if (!store.get("agents").find((info) => info.agent === "claude").found) {
    await withoutClaude();
    report({ check: "done" });
    return;
  }
  if (!store.get("folders").length) {
    await noFolder();
    report({ check: "done" });
    return;
  }
  await until(() => store.get("currentFolder"), "a folder");
  const scenario = await invoke("fs_read", { folderId: store.get("currentFolder"), path: "scenario.txt" }).then((file) => file.text.trim(), () => "");
  if (scenario) {
    await { "reopen-stop": stopClaudeTurn, "reopen-load": reopenClaudeTurn, drafts }[scenario]();
    report({ check: "done" });
    return;
  }
  await follow();
  await stoppedStep();
  await allowSwitch();
  await allowRule();
  await allowForSession();
  await waiting();
  await sendsThatCannotStart();
  report({ check: "done" });
}

run();
