// Drives the real front end as a person would (clicks, typing, keys) and
// writes what it sees as console lines "E2E <json>" for the window test.
// The first run works through a day's tasks; the run after a restart looks
// at what was kept.
import { $, $$, press, report, runTurn, settled, shownView, step, store, text, turnWatch, type, until, viewOf, watchCommands } from "./e2e-page.js";

async function firstRun() {
  await step("home", async () => {
    const account = await until(() => $(".home-account .home-server") && $(".home-account"), "the account line");
    await until(() => (store.get("agents") || []).length, "agent detection");
    return {
      shown: text($(".view-title", shownView())),
      account: account.textContent,
      next: text($(".home-next")),
      agent: $(".cp-agent", shownView()).value,
      developerViews: $$(".side-developer").length,
    };
  });

  await step("turn", async () => {
    await until(() => $(`.ws-tree [data-path="notes.txt"]`), "the file tree");
    await runTurn({ agent: "codex", prompt: "Count to three" });
    const transcript = $(".cv .transcript");
    return {
      shown: text($(".view-title", shownView())),
      bubbles: $$(".tr-bubble", transcript).map(text),
      stepOutput: text($(".tr-step-output", transcript)),
      emptyOutputsShown: $$(".tr-step-output", transcript).filter((node) => !node.hidden && !node.textContent).length,
      stepMarks: $$(".tr-step-mark", transcript).map(text),
      strong: $$(".tr-answer strong", transcript).map(text),
      codeCopy: $$(".tr-answer .md-code .md-copy", transcript).length,
      scripts: $$("script, img, [onerror]", transcript).length,
      pwned: window.__pwned ?? null,
      raw: $$(".tr-answer", transcript).map(text).join("").includes("**"),
      usage: text($(".tr-usage", transcript)),
      sessions: (store.get("sessions") || []).map((s) => s.title),
      tree: (await until(() => $(`.ws-tree [data-path="made-by-agent.txt"]`), "the new file in the tree")).dataset.path,
    };
  });

  await step("plan", async () => {
    $(".cv-new").click();
    await runTurn({ agent: "claude", mode: "plan", prompt: "Plan a notes file" });
    const transcript = $(".cv .transcript");
    const first = {
      proposed: $$(".tr-proposed", transcript).length,
      planText: $$(".tr-answer, .tr-proposed-body", transcript).filter((node) => node.textContent.includes("Add the notes file")).length,
      planCards: $$(".tr-plan", transcript).length,
      planItems: $$(".tr-plan li", transcript).map((li) => `${li.className}:${li.textContent}`),
    };
    const built = await turnWatch();
    $(".tr-approve", transcript).click();
    await until(() => $$(".tr-bubble", transcript).length === 2 && built(), "the build turn to end");
    return {
      ...first,
      bubbles: $$(".tr-bubble", transcript).map(text),
      diffHeader: $$(".tr-diff-path", transcript).map(text),
      added: $$(".tr-diff-body .add", transcript).map(text),
      removed: $$(".tr-diff-body .del", transcript).map(text),
    };
  });

  await step("failed-turn", async () => {
    $(".cv-new").click();
    await runTurn({ agent: "codex", prompt: "Try something that fails" });
    const transcript = $(".cv .transcript");
    return { errors: $$(".tr-error", transcript).map((node) => text($("p", node))) };
  });

  await step("model-choice", async () => {
    // A shown session keeps its agent: the choice is a new session's.
    $(".cv-new").click();
    const view = shownView();
    const choose = (selector, value) => {
      $(selector, view).value = value;
      $(selector, view).dispatchEvent(new Event("change"));
    };
    const seen = () => ({
      hint: $(".cp-hint", view).hidden ? null : text($(".cp-hint span", view)),
      model: $(".cp-model", view).hidden ? null : $(".cp-model", view).value,
    });
    const providerBefore = $(".cp-provider", view).hidden;
    choose(".cp-agent", "opencode");
    choose(".cp-provider", "ollama");
    const ollama = seen();
    choose(".cp-provider", "vorn");
    const vorn = seen();
    $(".cp-hint-action", view).click();
    const wentTo = store.get("route");
    viewOf("conversation").click();
    choose(".cp-provider", "own");
    const own = seen();
    choose(".cp-agent", "codex");
    return { providerBefore, ollama, vorn, own, wentTo, providerAfter: $(".cp-provider", view).hidden };
  });

  await step("editor", async () => {
    viewOf("files").click();
    const area = $(".ed-text");
    $(`.ws-tree [data-path="notes.txt"]`).click();
    await until(() => area.value === "first\n", "notes.txt in the editor");
    const marker = $(".ed-unsaved");
    const markedBefore = !marker.hidden;
    type(area, "first\nmine");
    const markedAfterTyping = !marker.hidden;
    // Opening another file asks first; keeping the edits keeps them.
    $(`.ws-tree [data-path="other.txt"]`).click();
    const question = await until(() => $("dialog.ask[open]"), "the question before discarding");
    const asked = text($("p", question));
    // Kept edits stay: once the answer is taken, no file is read in their place.
    const commands = watchCommands();
    $(".ask-no", question).click();
    await settled();
    const kept = area.value === "first\nmine" && text($(".ed-name")) === "notes.txt";
    // Reload asks too.
    $(".ed-reload").click();
    const reloadAsked = !!(await until(() => $("dialog.ask[open]"), "the question before reloading"));
    $("dialog.ask[open] .ask-no").click();
    await settled();
    commands.stop();
    const readAfterKeeping = commands.sent.includes("fs_read");
    // Tab indents instead of leaving the editor.
    area.focus();
    area.setSelectionRange(area.value.length, area.value.length);
    press(area, "Tab");
    const tabStays = document.activeElement === area && area.value === "first\nmine\t";
    press(area, "s", { ctrlKey: true });
    await until(() => marker.hidden, "the save to finish");
    return { markedBefore, markedAfterTyping, asked, kept, reloadAsked, readAfterKeeping, tabStays, status: text($(".view-status", shownView())) };
  });

  await step("not-utf8", async () => {
    $(`.ws-tree [data-path="latin1.txt"]`).click();
    await until(() => text($(".ed-name")) === "latin1.txt", "latin1.txt in the editor");
    const area = $(".ed-text");
    return { readOnly: area.readOnly, note: text($(".ed-note")), noteShown: !$(".ed-note").hidden, saveDisabled: $(".ed-save").disabled };
  });

  await step("panels", async () => {
    const before = (store.get("folders") || []).map((f) => f.name);
    // The spare folder becomes current from the sidebar, then is forgotten from the Files view.
    $$(".side-folders .side-item").find((b) => b.textContent === "spare").click();
    await until(() => text($(".ws-folder-name")).endsWith("spare"), "the Files view to follow the sidebar");
    $(".ws-forget").click();
    const question = await until(() => $("dialog.ask[open]"), "the question before forgetting");
    $(".ask-yes", question).click();
    await until(() => !$$(".side-folders .side-item").some((b) => b.textContent === "spare"), "the sidebar to drop the folder");
    viewOf("home").click();
    const homeFolders = $$(".home-folder strong").map(text);
    // A command that makes a file: the tree shows it without a Refresh.
    viewOf("files").click();
    await until(() => text($(".ws-folder-name")).endsWith("work"), "the work folder");
    type($(".ws-command"), "touch made-by-command.txt");
    press($(".ws-command"), "Enter");
    await until(() => $(`.ws-tree [data-path="made-by-command.txt"]`), "the command's file in the tree");
    return { before, sidebar: $$(".side-folders .side-item").map(text), homeFolders, commandFile: true };
  });

  await step("status-place", async () => {
    // The raw portal console is a developer view.
    const developer = $(".side-developer-switch");
    developer.click();
    await until(() => viewOf("portal-api"), "the developer views");
    viewOf("portal-api").click();
    const view = shownView();
    const send = $$("button", view).find((b) => b.textContent === "Send");
    const top = send.getBoundingClientRect().top;
    $(".portal-body", view).value = "{ not json";
    send.click();
    const status = $(".view-status", view);
    await until(() => status.textContent, "the status text");
    const body = $(".view-body", view).getBoundingClientRect();
    const seen = {
      moved: send.getBoundingClientRect().top !== top,
      status: status.textContent,
      error: status.classList.contains("error"),
      colour: getComputedStyle(status).color,
      belowContent: status.getBoundingClientRect().top >= body.bottom - 1,
      examplePath: $(".portal-path", view).value,
    };
    developer.click();
    return seen;
  });

  viewOf("home").click();
  report({ check: "keys-ready" });
  await step("menu-settings", async () => {
    await until(() => store.get("route") === "settings", "Settings from the menu");
    return { shown: text($(".view-title", shownView())), feedbackPicture: document.body.textContent.includes("Feedback picture") };
  });
  await step("menu-search", async () => {
    const menu = await until(() => !$(".cmd-menu").hidden && $(".cmd-menu"), "the command menu");
    const input = $(".cmd-input", menu);
    type(input, "files");
    press(input, "Enter");
    await until(() => store.get("route") === "files", "Files from the command menu");
    return { focused: true, shown: text($(".view-title", shownView())) };
  });
  await step("menu-new", async () => {
    await until(() => store.get("route") === "conversation" && !$$(".cv .tr-bubble").length, "a new conversation");
    return { shown: text($(".view-title", shownView())), composerFocused: document.activeElement === $(".cv .cp-prompt") };
  });
  localStorage.setItem("e2e.phase", "restarted");
  // The fake server offers a newer version; this copy runs from a build tree, so installing says where to update it.
  await step("update", async () => {
    const shown = () => {
      const banner = $(".update-banner");
      return banner && !banner.hidden && banner;
    };
    const banner = await until(shown, "the update banner");
    const heading = text($(".update-heading", banner));
    const notes = text($(".update-notes", banner));
    $(".update-actions .primary", banner).click();
    const problem = await until(() => { const p = $(".update-problem", banner); return !p.hidden && p; }, "the install's answer");
    return { heading, notes, problem: problem.textContent, stillShown: !!shown() };
  });
  // The window test hides the window; a turn that ends meanwhile is told as a system notification.
  report({ check: "away-ready" });
  await step("away-turn", async () => {
    await until(() => document.hidden || !document.hasFocus(), "the window to be hidden");
    await runTurn({ agent: "codex", prompt: "Finish while I am away" });
    return {};
  });
  report({ check: "done" });
}

async function afterRestart() {
  await step("restored", async () => {
    // The last session (a Codex one) is shown again, read-only, without a click.
    await until(() => $$(".cv .tr-bubble").length, "the last session");
    const sessions = store.get("sessions") || [];
    const first = sessions.find((s) => s.title === "Count to three");
    viewOf("conversation").click();
    const restored = { bubbles: $$(".cv .tr-bubble").map(text), readOnly: !$(".cv-readonly").hidden, composerHidden: $(".cv .composer").hidden };
    $$(".side-session").find((b) => b.title === "Count to three").click();
    await until(() => $$(".cv .tr-bubble").map(text).includes("Count to three"), "the first session");
    return {
      ...restored,
      sessions: sessions.map((s) => `${s.agent}:${s.title}`),
      firstAgent: first && first.agent,
      opened: { stepOutput: text($(".cv .tr-step-output")), strong: $$(".cv .tr-answer strong").map(text), readOnly: !$(".cv-readonly").hidden },
    };
  });
  report({ check: "done" });
}

(localStorage.getItem("e2e.phase") === "restarted" ? afterRestart : firstRun)();
