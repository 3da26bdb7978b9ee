// An assistant's access to this computer's messages, browser and files. None
// of it is offered on Linux; switching one off still tells Vorn, so a switch
// left on from another computer can be turned off here.
const SWITCHES = [
  { key: "messages", label: "Messages", status: "messages_status", set: "messages_set" },
  { key: "browser", label: "Browser", status: "mac_browser_status", set: "mac_browser_set" },
  { key: "files", label: "Files", status: "mac_files_status", set: "mac_files_set" },
];

function row(app, item) {
  const line = document.createElement("div");
  line.className = "settings-row";
  const name = document.createElement("span");
  name.className = "settings-label";
  name.textContent = item.label;
  const state = document.createElement("span");
  state.className = "settings-note";
  const off = document.createElement("button");
  off.textContent = "Switch off";
  off.title = "Forget the assistant here and tell Vorn to switch this access off";
  line.append(name, state, off);

  const refresh = async () => {
    try {
      const status = await app.invoke(item.status, {});
      const who = status.assistant ? ` Remembered assistant: ${status.assistant}.` : "";
      state.textContent = off.disabled ? `Off.${who}` : `Not offered on Linux; an assistant may still have it from another computer.${who}`;
    } catch (error) {
      state.textContent = app.errorText(error);
    }
  };
  off.addEventListener("click", async () => {
    off.disabled = true;
    try {
      const status = await app.invoke(item.set, { on: false });
      // Done: the button says so rather than offering the same again.
      off.textContent = "Switched off";
      app.status(status.notice || `${item.label} access is off.`, { near: line });
    } catch (error) {
      off.disabled = false;
      app.status(app.errorText(error), { error: true, near: line });
    } finally {
      refresh();
    }
  });
  return { line, refresh };
}

export default {
  id: "access",
  title: "Assistant access",
  place: "settings",
  mount(root, app) {
    const intro = document.createElement("p");
    intro.textContent =
      "Turning on an assistant's access to this computer's messages, browser or files is not offered on this computer. " +
      "Each switch below shows its status and can be switched off, which forgets the assistant and tells Vorn.";
    root.append(intro);
    const rows = SWITCHES.map((item) => row(app, item));
    for (const { line, refresh } of rows) {
      root.append(line);
      refresh();
    }
    const again = () => rows.forEach(({ refresh }) => refresh());
    const stops = ["mac-browser-changed", "mac-files-changed"].map((name) => app.listen(name, again));
    return () => stops.forEach((stop) => stop.then((unlisten) => unlisten()));
  },
};
