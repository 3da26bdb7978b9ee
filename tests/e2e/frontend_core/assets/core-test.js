// The window's traps, each driven as a person meets it: which agent the
// picker names, a plan card answered twice, Escape during a turn that changed
// files, the command menu by keyboard, the account panel's states, statuses
// that go stale or sit far from their form, a missing agent installed while
// the program runs, machine texts in the transcript, and closing the window
// with unsaved text. Keys that must be real come from the window test, which
// waits for each "-ready" report.
import { listen } from "./event.js";
import { $, $$, choose, press, report, runTurn, settled, shownView, sleep, step, store, text, turnEnded, turnWatch, type, until, viewOf, visible, watchCommands } from "./e2e-page.js";

const transcript = () => $(".cv .transcript");
const picker = () => $(".cv .cp-agent");
// What the picker offers, whether it is locked and why (the words beside it), and the conversation's head.
const pickerState = () => ({
  offers: $$("option", picker()).map((option) => option.value),
  locked: picker().disabled,
  why: visible($(".cv .cp-agent-why")) ? text($(".cv .cp-agent-why")) : null,
  head: [text($(".cv-title")), text($(".cv-subtitle"))],
});
const openSession = async (title) => {
  $$(".side-session").find((b) => b.title === title).click();
  await until(() => $$(".cv .tr-bubble").map(text).includes(title), `the session "${title}"`);
  return { agent: picker().value, ...pickerState() };
};

async function firstRun() {
  await until(() => (store.get("agents") || []).length && $(`.ws-tree [data-path="notes.txt"]`), "agents and the file tree");

  await step("texts", async () => {
    viewOf("conversation").click();
    $(".cv-new").click();
    await runTurn({ agent: "codex", prompt: "List the folder" });
    const t = transcript();
    return {
      meta: $$(".tr-meta", t).map(text),
      stepTitles: $$(".tr-step-title", t).map(text),
      stepMarks: $$(".tr-step-mark", t).map((mark) => mark.textContent.trim()),
      reasoningSummary: text($(".tr-reasoning summary", t)),
      reasoningStrong: $$(".tr-reasoning strong", t).map(text),
      reasoningRaw: text($(".tr-reasoning", t)).includes("**"),
    };
  });

  // The head's Preview and Publish act on the shown session's folder and say their state.
  await step("site-head", async () => {
    const head = $(".cv-head");
    const states = () => $$(".cv-site-action", head).map((action) => $$("button, span", action).map(text));
    const before = states();
    $$(".cv-site-button", head).find((b) => text(b) === "Preview").click();
    // "work" holds no built site: the failure is said beside the head.
    const failure = await until(() => {
      const next = head.nextElementSibling;
      return next && next.classList.contains("near-status") && text(next) ? next : null;
    }, "the preview's outcome beside the head");
    $$(".cv-site-button", head).find((b) => text(b) === "Publish…").click();
    await until(() => store.get("route") === "publish", "the Publish view");
    const publish = shownView();
    const chosen = $("select", publish).selectedOptions[0];
    viewOf("conversation").click();
    return { before, after: states(), isError: failure.classList.contains("error"), publishFolder: text(chosen) };
  });

  await step("plan-once", async () => {
    $(".cv-new").click();
    await runTurn({ agent: "claude", mode: "plan", prompt: "Plan a notes file" });
    const t = transcript();
    const card = $(".tr-proposed", t);
    const built = await turnWatch();
    $(".tr-approve", card).click();
    const approvedTwice = !$(".tr-approve", card).disabled;
    await until(() => $$(".tr-bubble", t).length === 2 && built(), "the build turn to end");
    // The old card pressed again after its turn: nothing may start. Once the
    // clicks are handled, a start would have been sent.
    const commands = watchCommands();
    $(".tr-approve", card).click();
    $(".tr-keep-planning", card).click();
    await settled();
    commands.stop();
    return {
      approvedTwice,
      startsSent: commands.sent.filter((cmd) => cmd === "session_start").length,
      bubbles: $$(".tr-bubble", t).length,
      running: !turnEnded(),
      buttonsLive: $$("button", card).filter((b) => !b.disabled && !b.closest("[hidden]")).length,
      answer: text($(".tr-proposed-answer", card)),
    };
  });

  await step("error-once", async () => {
    // Claude Code's API failure comes as its answer and as the turn's error.
    await runTurn({ prompt: "Once more" });
    const turns = $$(".turn", transcript());
    const last = turns[turns.length - 1];
    return { errors: $$(".tr-error p:not(.tr-error-help)", last).map(text), answers: $$(".tr-answer", last).map(text) };
  });

  await step("picker", async () => {
    const codex = await openSession("List the folder");
    const claude = await openSession("Plan a notes file");
    $(".cv-new").click();
    return { codex, claude, fresh: pickerState() };
  });

  let stopped = null;
  await step("escape-ready", async () => {
    $(".cv-new").click();
    stopped = await turnWatch();
    choose(picker(), "codex");
    type($(".cv .cp-prompt"), "Change a file and keep going");
    press($(".cv .cp-prompt"), "Enter");
    await until(() => $(".cv .tr-step.ok .tr-change"), "the file change");
    $(".cv .cp-prompt").focus();
    return {};
  });
  await step("escape", async () => {
    await until(stopped, "the turn to stop after Escape");
    return { asked: !!$("dialog.ask[open]"), stopped: $$(".cv .tr-meta").map(text).includes("Stopped.") };
  });

  // The command menu by keyboard: the window test presses Ctrl+K, Down, Down, Tab, Tab, Enter.
  const menu = $(".cmd-menu");
  const leftMenu = { count: 0 };
  document.addEventListener("focusin", (event) => !menu.hidden && !menu.contains(event.target) && leftMenu.count++);
  viewOf("home").click();
  report({ check: "menu-ready" });
  // The window test presses Ctrl+K; once the menu is open, Down, Down, Tab, Tab, Enter.
  let third = null;
  await step("menu-open", async () => {
    await until(() => !menu.hidden, "the menu to open");
    third = text($$(".cmd-item", menu)[2]);
    return {};
  });
  await step("menu-arrows", async () => {
    await until(() => menu.hidden, "the menu to run the selected entry");
    return { third, went: `Go to ${text($(".view-title", shownView()))}`, focusLeft: leftMenu.count };
  });
  // Then Ctrl+K again; once open, Tab, Tab, Escape.
  report({ check: "escape-menu-ready" });
  await step("menu-open-again", async () => {
    await until(() => !menu.hidden, "the menu to open");
    return {};
  });
  await step("menu-escape", async () => {
    await until(() => menu.hidden, "Escape to close the menu after Tab");
    return { focusLeft: leftMenu.count };
  });

  await step("account", async () => {
    viewOf("settings").click();
    const panel = $(".account-signed-out").parentElement;
    const visible = (node) => !!node && !node.closest("[hidden]") && node.getClientRects().length > 0;
    const button = (label) => $$("button", panel).find((b) => b.textContent === label);
    const signedOut = { signIn: visible(button("Sign in")), signOut: visible(button("Sign out")), changePassword: visible(button("Change password")), connect: visible(button("Connect")) };
    const form = button("Sign in").closest("form");
    const [email, password] = $$("input", form);
    type(email, "ann@example.com");
    type(password, "wrong");
    button("Sign in").click();
    const nearError = await until(() => $(".near-status.error", panel), "the sign-in error");
    const wrong = { text: text(nearError), besideForm: nearError.previousElementSibling === form, bottom: text($(".view-status", shownView())) };
    type(password, "right");
    button("Sign in").click();
    await until(() => store.get("appState")?.signed_in && visible(button("Sign out")), "the signed-in panel");
    const signedIn = {
      who: text($(".account-who")), password: password.value, signIn: visible(button("Sign in")),
      changePassword: visible(button("Change password")), connect: visible(button("Connect")), status: text($(".view-status", shownView())),
    };
    // A success fades by itself.
    await until(() => !$(".view-status", shownView()).textContent, "the success to fade");
    button("Sign out").click();
    await until(() => store.get("appState") && !store.get("appState").signed_in && visible(button("Sign in")), "the signed-out panel");
    const afterSignOut = { signOut: visible(button("Sign out")) };
    // Another account, whose server asks for two-step sign-in to be set up first: the set-up signs it in.
    type(email, "bob@example.com");
    type(password, "right");
    button("Sign in").click();
    await until(() => visible(button("Finish set-up")), "the two-step set-up");
    type($("input", button("Finish set-up").closest("form")), "123456");
    button("Finish set-up").click();
    await until(() => store.get("appState")?.signed_in && visible(button("Sign out")), "the panel signed in by the set-up");
    const enrolled = { who: text($(".account-who")), codes: visible($(".account-codes")) };
    button("I have kept them").click();
    button("Sign out").click();
    await until(() => store.get("appState") && !store.get("appState").signed_in && visible(button("Sign in")), "the signed-out panel");
    return { signedOut, wrong, signedIn, afterSignOut, enrolled };
  });

  await step("agent-missing", async () => {
    viewOf("conversation").click();
    $(".cv-new").click();
    choose(picker(), "opencode");
    const row = $(".cv .cp-missing");
    const shown = { hidden: row.hidden, text: text(row) };
    report({ check: "install-ready" });
    // The window test installs OpenCode now; Check again finds it without a restart.
    await until(() => {
      if (row.hidden) return true;
      $(".cp-check-again", row).click();
      return false;
    }, "OpenCode to be found");
    return { shown, found: store.get("agents").find((info) => info.agent === "opencode").found, option: picker().selectedOptions[0].textContent };
  });

  await step("close-ready", async () => {
    viewOf("files").click();
    $(`.ws-tree [data-path="notes.txt"]`).click();
    const area = $(".ed-text");
    await until(() => area.value === "first\n", "notes.txt in the editor");
    type(area, "first\nunsaved words");
    return {};
  });
  await step("close-asked", async () => {
    const question = await until(() => $("dialog.ask[open]"), "the question before closing");
    const asked = text($("p", question));
    const keepLabel = text($(".ask-no", question));
    $(".ask-no", question).click();
    // Longer than the program waits for a page that does not answer.
    await sleep(4500);
    return { asked, kept: $(".ed-text").value, keepLabel };
  });
  localStorage.setItem("e2e.phase", "hang");
  report({ check: "quit-ready" });
  const question = await until(() => $("dialog.ask[open]"), "the question before quitting").catch(() => null);
  report({ check: "quit-asked", asked: text(question && $("p", question)) });
  if (question) $(".ask-yes", question).click();
}

// A page that stops answering must not keep the window open.
async function hangingRun() {
  await until(() => $(".cv"), "the front end");
  // The program takes a page's listens in the order they are sent: once this
  // one is answered, the close listener the front end sent at its start is in
  // place, and the page's silence is what the program meets.
  await listen("e2e-hanging", () => {});
  report({ check: "hanging" });
  for (;;);
}

(localStorage.getItem("e2e.phase") === "hang" ? hangingRun : firstRun)();
