// The portal bridge by hand, for developers: API calls through the
// allowlist, uploads, file bodies, saving a file, and tutorial media.
import { el, field } from "../dom.js";

const METHODS = ["GET", "POST", "PUT", "PATCH", "DELETE"];

function bytesToBase64(buffer) {
  const bytes = new Uint8Array(buffer);
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// Shows a {mime, data_b64} answer: pictures and video inline, anything else by size.
function showMedia(out, answer) {
  out.replaceChildren();
  const src = `data:${answer.mime};base64,${answer.data_b64}`;
  if (answer.mime.startsWith("image/")) out.append(el("img", { src, className: "portal-media" }));
  else if (answer.mime.startsWith("video/")) out.append(el("video", { src, controls: true, className: "portal-media" }));
  out.append(el("div", { textContent: `${answer.mime}, ${Math.floor((answer.data_b64.length * 3) / 4)} bytes` }));
}

// A body typed by hand: empty is no body; text that is not JSON is refused in words.
export function readBody(text) {
  if (!text.trim()) return undefined;
  try {
    return JSON.parse(text);
  } catch (error) {
    throw `The body is not valid JSON: ${error.message}`;
  }
}

function mount(box, app) {
  const { invoke } = app;
  const out = el("pre", { className: "portal-out" });
  const media = el("div");
  const report = (value) => {
    out.textContent = typeof value === "string" ? value : JSON.stringify(value, null, 2);
    app.status("");
  };
  const attempt = async (work) => {
    try {
      await work();
    } catch (error) {
      app.status(app.errorText(error), { error: true });
    }
  };

  const method = el("select", {}, ...METHODS.map((m) => el("option", { value: m, textContent: m })));
  const path = el("input", { value: "/me", className: "portal-path", spellcheck: false });
  const body = el("textarea", { className: "portal-body", spellcheck: false });
  const send = el("button", { textContent: "Send" });
  send.addEventListener("click", () =>
    attempt(async () => {
      const req = { method: method.value, path: path.value };
      const parsed = readBody(body.value);
      if (parsed !== undefined) req.body = parsed;
      report(await invoke("portal_api", { req }));
    }));

  const files = el("input", { type: "file", multiple: true });
  const upload = el("button", { textContent: "Upload to this path" });
  upload.addEventListener("click", () =>
    attempt(async () => {
      const picked = await Promise.all(
        [...files.files].map(async (file) => ({
          name: file.name,
          mime: file.type || null,
          data_b64: bytesToBase64(await file.arrayBuffer()),
        })));
      report(await invoke("portal_upload", { req: { path: path.value, files: picked } }));
    }));

  const show = el("button", { textContent: "Show file at this path" });
  show.addEventListener("click", () => attempt(async () => showMedia(media, await invoke("portal_blob", { path: path.value }))));
  const name = el("input", { spellcheck: false });
  const save = el("button", { textContent: "Save file as…" });
  save.addEventListener("click", () =>
    attempt(async () => app.status((await invoke("portal_save", { path: path.value, name: name.value })) ? "Saved." : "Not saved.")));

  const tutorial = el("input", { spellcheck: false });
  const showTutorial = el("button", { textContent: "Show tutorial media" });
  showTutorial.addEventListener("click", () =>
    attempt(async () => showMedia(media, await invoke("tutorial_file", { name: tutorial.value }))));

  box.append(
    el("div", { className: "portal-row" }, field("Method", method), field("Path", path), send),
    field("JSON body (optional)", body, "field block"),
    el("div", { className: "portal-row" }, field("Files to upload", files), upload, show, field("Save as name", name), save),
    el("div", { className: "portal-row" }, field("Tutorial file", tutorial), showTutorial),
    out,
    media,
  );
}

export default { id: "portal-api", title: "Portal API", place: "developer", mount };
