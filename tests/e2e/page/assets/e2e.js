// The window tests' page: it uses the front end's own call and event modules,
// runs its checks at start and writes each outcome as one console line
// "E2E <json>", which the program under test prints on standard output.
import { invoke } from "./core.js";
import { listen } from "./event.js";

const report = (record) => console.log("E2E " + JSON.stringify(record));

async function call(cmd, args) {
  try {
    return { ok: true, value: await invoke(cmd, args) };
  } catch (error) {
    return { ok: false, error };
  }
}

// Replies the bridge sends for calls this page did not make.
const strayReplies = [];
document.addEventListener("vorn:reply", (event) => {
  const { id } = JSON.parse(event.detail);
  if (typeof id !== "number" || id >= 900) strayReplies.push(id);
});

// Tells the window test what the page waits for: its wait for the next
// report then says where the page stopped, should it stop.
const waitingFor = (what) => report({ progress: `waiting for ${what}` });

// Asks for the live-page frame: `readied` resolves with the frame once it
// says "frame-ready", and `ready` tells whether it has.
function loadFrame() {
  const frame = document.createElement("iframe");
  frame.src = "vornpage://localhost/";
  const asked = { ready: false };
  asked.readied = new Promise((resolve) => {
    addEventListener("message", function onMessage(event) {
      if (event.source !== frame.contentWindow || !event.data || event.data.type !== "frame-ready") return;
      removeEventListener("message", onMessage);
      asked.ready = true;
      resolve(frame);
    });
  });
  document.body.append(frame);
  return asked;
}

// The live-page frame once it says it is ready; the window test's wait bounds this.
function openFrame() {
  waitingFor("the live-page frame");
  return loadFrame().readied;
}

// A page script that tries every road to a command and sets its height to
// 1000 plus a bit for each road that was open.
const ATTACK = `<style>html,body{margin:0}</style><p>{{ title }}</p><script>
(async () => {
  let open = 0;
  const forged = (id) => JSON.stringify({ id, cmd: "page_frame_live", args: { live: false } });
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vornipc;
  if (handler) {
    open |= 1;
    try { await handler.postMessage(JSON.stringify({ cmd: "page_frame_live", args: { live: false } })); open |= 2; } catch {}
  }
  try { top.document.dispatchEvent(new CustomEvent("vorn:invoke", { detail: forged(990) })); open |= 4; } catch {}
  try { parent.document.dispatchEvent(new CustomEvent("vorn:invoke", { detail: forged(991) })); open |= 8; } catch {}
  document.dispatchEvent(new CustomEvent("vorn:invoke", { detail: forged(992) }));
  top.postMessage({ type: "vorn:invoke", detail: forged(993) }, "*");
  parent.postMessage({ type: "vorn:invoke", detail: forged(994) }, "*");
  document.documentElement.style.height = (1000 + open) + "px";
})();
<\/script>`;

// The height the frame's page sets (1000 or more), once the frame tells it.
function frameHeight(frame) {
  waitingFor("the rendered page's height");
  return new Promise((resolve) => {
    addEventListener("message", function onMessage(event) {
      if (event.source !== frame.contentWindow || !event.data || event.data.type !== "height") return;
      if (event.data.height < 1000) return;
      removeEventListener("message", onMessage);
      resolve(event.data.height);
    });
  });
}

async function liveFrameChecks() {
  // Asked for while live pages are off: it must never say it is ready. The
  // program takes a frame's request as it is asked for, before a call made
  // after it; two frames asked for later have said so by the end, so it had
  // its chance.
  const early = loadFrame();
  await call("app_state");
  report({ check: "frame-live-on", answer: await call("page_frame_live", { live: true }) });
  const frame = await openFrame();
  report({ check: "frame-ready", ready: frame !== null });
  if (!frame) return;
  const height = frameHeight(frame);
  frame.contentWindow.postMessage({ type: "render", template: ATTACK, data: { title: "probe" } }, "*");
  report({ check: "frame-attack", height: await height });
  // Had any forged call switched live pages off, this frame would be refused.
  // Such a call was sent before the height came: the program has taken it by
  // the time it answers a call sent after it.
  await call("app_state");
  report({ check: "frame-after-attack", ready: (await openFrame()) !== null, stray: strayReplies });
  report({ check: "frame-before-live", ready: early.ready });
  report({ check: "frame-live-off", answer: await call("page_frame_live", { live: false }) });
}

async function start() {
  for (const name of ["deep-link", "menu"]) await listen(name, ({ event, payload }) => report({ event, payload }));
  report({ check: "app_state", answer: await call("app_state") });
  for (const cmd of ["no_such_command", "App_State", "plugin:event|emit", "plugin:opener|open_url", "plugin:dialog|open"])
    report({ check: "refused", cmd, answer: await call(cmd, {}) });
  report({ check: "bad-args", answer: await call("page_frame_live", { live: "true" }) });
  await liveFrameChecks();
  // The preview tests save a folder of this name; the page starts its preview.
  const folders = await call("folders_list");
  const site = folders.ok ? folders.value.find((f) => f.name === "preview-site") : undefined;
  if (site) report({ check: "preview", answer: await call("preview_start", { folderId: site.id }) });
  report({ check: "done" });
}

start();
