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

// Loads the live-page frame; resolves with the frame once it says "frame-ready",
// with null when it does not within the time.
function openFrame(timeoutMs = 60000) {
  return new Promise((resolve) => {
    const frame = document.createElement("iframe");
    frame.src = "vornpage://localhost/";
    const timer = setTimeout(() => {
      removeEventListener("message", onMessage);
      resolve(null);
    }, timeoutMs);
    function onMessage(event) {
      if (event.source !== frame.contentWindow || !event.data || event.data.type !== "frame-ready") return;
      clearTimeout(timer);
      removeEventListener("message", onMessage);
      resolve(frame);
    }
    addEventListener("message", onMessage);
    document.body.append(frame);
  });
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

function frameHeight(frame, timeoutMs = 60000) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), timeoutMs);
    addEventListener("message", function onMessage(event) {
      if (event.source !== frame.contentWindow || !event.data || event.data.type !== "height") return;
      if (event.data.height < 1000) return;
      clearTimeout(timer);
      removeEventListener("message", onMessage);
      resolve(event.data.height);
    });
  });
}

async function liveFrameChecks() {
  report({ check: "frame-before-live", ready: (await openFrame(1500)) !== null });
  report({ check: "frame-live-on", answer: await call("page_frame_live", { live: true }) });
  const frame = await openFrame();
  report({ check: "frame-ready", ready: frame !== null });
  if (!frame) return;
  const height = frameHeight(frame);
  frame.contentWindow.postMessage({ type: "render", template: ATTACK, data: { title: "probe" } }, "*");
  report({ check: "frame-attack", height: await height });
  // Had any forged call switched live pages off, this frame would be refused.
  await new Promise((r) => setTimeout(r, 300));
  report({ check: "frame-after-attack", ready: (await openFrame()) !== null, stray: strayReplies });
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
