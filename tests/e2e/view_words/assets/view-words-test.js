// Drives the views whose words a person reads beside their controls (Boxes,
// the account's single sign-on, Publish, Preview) and writes what it sees as
// console lines "E2E <json>" for the window test. Every text ever written to
// a view's bottom status is recorded, so a status far from its cause shows.
import { invokeTracked } from "./state.js";
import { $, $$, choose, labelled, openView as open, report, setDeveloper, shownView, step, store, text, type, until, visible } from "./e2e-page.js";

const button = (root, name) => $$("button", root).find((b) => b.textContent === name);
// The status written beside `control`: the line right after it.
const besideOf = (control) => {
  const next = control.nextElementSibling;
  return next && next.classList.contains("near-status") ? next : null;
};

// What each view's bottom status ever said.
const bottom = new Map();
function recordBottoms() {
  for (const view of $$(".view")) {
    const title = text($(".view-title", view));
    const status = $(".view-status", view);
    bottom.set(title, []);
    new MutationObserver(() => status.textContent && bottom.get(title).push(status.textContent))
      .observe(status, { childList: true, characterData: true, subtree: true });
  }
}

async function signedOut() {
  await step("single-sign-on", async () => {
    const view = await open("settings");
    // The account part is built once its event listener is in place.
    const panel = await until(() => $(".account-signed-out", view), "the account's sign-in part");
    const names = $$(".account-row button", panel).map(text);
    const accountProviders = $$("#settings-account select option", view).map(text);
    const google = button(panel, "Sign in with Google");
    google.click();
    const error = await until(() => besideOf(google.parentElement), "the error beside the sign-on buttons");
    return { names, accountProviders, error: text(error), isError: error.classList.contains("error"), bottom: bottom.get("Settings") };
  });

  await step("publish-signed-out", async () => {
    const view = await open("publish");
    await until(() => text($(".publish-why", view)), "Publish's reason");
    return { disabled: button(view, "Publish").disabled, why: text($(".publish-why", view)) };
  });
}

// The fixture's default agent (OpenCode) is not installed; Claude Code and Codex are.
async function defaultAgent() {
  await step("default-agent", async () => {
    const view = await open("settings");
    const agent = labelled(view, "Default agent");
    const row = agent.closest(".settings-row");
    const said = () => $$(".settings-note", row).filter(visible).map(text).join(" ");
    const missing = await until(said, "the note on the missing default agent");
    const seen = { chosen: agent.value, missing };
    choose(agent, "claude");
    seen.installed = said();
    choose(agent, "");
    seen.firstInstalled = said();
    choose(agent, "opencode");
    seen.again = said();
    const home = await open("home");
    seen.homeAgent = $(".cp-agent", home).value;
    const homeSays = () => (visible($(".cp-agent-why", home)) ? text($(".cp-agent-why", home)) : "");
    seen.home = homeSays();
    // Saved as an installed agent, then as the missing one again; Home follows.
    const save = async (value) => {
      await open("settings");
      choose(agent, value);
      button(row, "Save options").click();
      await until(() => store.get("settings")?.default_agent === value, `the default saved as ${value}`);
      await open("home");
      return homeSays();
    };
    seen.homeInstalledDefault = await save("claude");
    seen.homeAgain = await save("opencode");
    // The person's own pick is not the default's stand-in.
    choose($(".cp-agent", home), "codex");
    seen.homePicked = homeSays();
    return seen;
  });
}

async function boxes() {
  await step("boxes-empty", async () => {
    const view = await open("boxes");
    const pid = labelled(view, "Code project");
    const connect = button(view, "Connect");
    const seen = {
      console: ["Method", "Path", "Body"].filter((name) => visible(labelled(view, name))),
      connectDisabled: connect.disabled,
      connectWhy: text(connect.nextElementSibling),
      state: text($(".boxes-state", view)),
      disconnectShown: visible(button(view, "Disconnect")),
      followDisabled: button(view, "Follow events").disabled,
      followWhy: text(button(view, "Stop following").nextElementSibling),
      terminalDisabled: button(view, "Open terminal").disabled,
    };
    connect.click();
    type(pid, "cp_12");
    seen.malformedDisabled = connect.disabled;
    seen.malformedWhy = text(connect.nextElementSibling);
    await setDeveloper(true);
    seen.consoleWithSwitch = ["Method", "Path", "Body"].filter((name) => visible(labelled(view, name)));
    seen.sendDisabled = button(view, "Send").disabled;
    await setDeveloper(false);
    return seen;
  });

  await step("boxes-refused", async () => {
    const view = shownView();
    const connect = button(view, "Connect");
    type(labelled(view, "Code project"), "cp_abcdef0123");
    connect.click();
    const error = await until(() => besideOf(connect.closest(".portal-row")), "the refusal beside Connect");
    return { error: text(error), isError: error.classList.contains("error"), state: text($(".boxes-state", view)) };
  });

  await step("boxes-connected", async () => {
    const view = shownView();
    const connect = button(view, "Connect");
    type(labelled(view, "Code project"), "cp_0123456789");
    const errorGoneWhenTyping = !besideOf(connect.closest(".portal-row"));
    connect.click();
    await until(() => $(".boxes-state", view).dataset.state === "connected", "the connection");
    const seen = { errorGoneWhenTyping, state: text($(".boxes-state", view)), preview: text($(".boxes-preview", view)) };

    button(view, "Follow events").click();
    await until(() => $$(".stream-log li", view).length, "the box's first event");
    await until(() => text($(".stream-state", view)) === "Following live", "the stream to open");
    seen.events = $$(".stream-log .stream-summary", view).map(text);
    seen.stream = text($(".stream-state", view));
    seen.followDisabled = button(view, "Follow events").disabled;

    const openPreview = button(view, "Open preview");
    openPreview.click();
    const previewError = await until(() => besideOf(openPreview.parentElement), "the preview's outcome");
    seen.previewError = text(previewError);

    await setDeveloper(true);
    button(view, "Send").click();
    await until(() => !$(".boxes-answer", view).hidden, "the box's answer");
    seen.answer = text($(".boxes-answer", view));
    await setDeveloper(false);
    return seen;
  });

  await step("boxes-disconnected", async () => {
    const view = shownView();
    const disconnect = button(view, "Disconnect");
    disconnect.click();
    await until(() => $(".boxes-state", view).dataset.state === "none", "the disconnection");
    const said = await until(() => besideOf(button(view, "Connect").closest(".portal-row")), "what Disconnect did");
    return {
      said: text(said),
      state: text($(".boxes-state", view)),
      stream: text($(".stream-state", view)),
      followDisabled: button(view, "Follow events").disabled,
      bottom: bottom.get("Boxes"),
    };
  });
}

async function publishAndPreview() {
  await step("publish-reason", async () => {
    const view = await open("publish");
    const send = button(view, "Publish");
    await until(() => text($(".publish-why", view)) !== "Sign in to Vorn to publish.", "the signed-in state");
    const seen = { emptyName: { disabled: send.disabled, why: text($(".publish-why", view)) } };
    type(labelled(view, "App name"), "My Site");
    seen.badName = { disabled: send.disabled, why: text($(".publish-why", view)) };
    type(labelled(view, "App name"), "my-site");
    seen.goodName = { disabled: send.disabled, why: text($(".publish-why", view)) };
    return seen;
  });

  await step("portal-open", async () => {
    const view = await open("portal");
    const pages = $(".portal-pages", view);
    $("button", pages).click();
    const error = await until(() => besideOf(pages), "the outcome beside the portal's pages");
    return { error: text(error), isError: error.classList.contains("error"), bottom: bottom.get("Portal") };
  });

  // The Go menu's "Files" is the portal's Files page (here: no browser to open it
  // in, so its failure shows where the person is), not the local Files view.
  await step("go-menu-files", async () => {
    const view = await open("portal");
    const said = bottom.get("Portal").length;
    document.dispatchEvent(new CustomEvent("vorn:events", { detail: JSON.stringify([["menu", ["go:files"]]]) }));
    const error = await until(() => bottom.get("Portal")[said], "the portal page's outcome");
    return { route: store.get("route"), error, isError: $(".view-status", view).classList.contains("error") };
  });

  await step("preview-error", async () => {
    const view = await open("preview");
    choose(labelled(view, "Folder"), store.get("folders").find((f) => f.name === "work").id);
    // Before a preview runs, Stop can't be used and the line under the controls says why.
    const idle = { stopDisabled: button(view, "Stop").disabled, why: $$(".preview-hint", view).filter(visible).map(text).join(" ") };
    button(view, "Preview").click();
    const error = await until(() => {
      const near = besideOf($(".preview-controls", view));
      return near && near.classList.contains("error") ? near : null;
    }, "the preview's error beside its controls");
    return { idle, error: text(error), bottom: bottom.get("Preview") };
  });
}

async function run() {
  await until(() => store.get("appState"), "the app state");
  recordBottoms();
  await signedOut();
  await defaultAgent();
  // As the account form signs in: the shared state learns of it.
  await invokeTracked("auth_sign_in", { email: "ana@example.com", password: "secret" });
  await until(() => store.get("appState")?.signed_in, "the sign-in");
  await boxes();
  await publishAndPreview();
  report({ check: "done" });
}

run();
