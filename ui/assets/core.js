// Calls a native command through the command channel. The channel's bridge
// lives in a script world of its own in the top frame; the page reaches it
// only through document events, with JSON texts as the payloads.
let nextCall = 1;
const pending = new Map();

document.addEventListener("vorn:reply", (event) => {
  let message;
  try {
    message = JSON.parse(event.detail);
  } catch {
    return;
  }
  const call = pending.get(message.id);
  if (!call) return;
  pending.delete(message.id);
  if (message.reply && message.reply.ok) call.resolve(message.reply.value);
  else call.reject(message.reply ? message.reply.error : "no answer");
});

// Resolves with the command's answer; rejects with its error (a text, or an
// object for portal answers).
export function invoke(cmd, args = {}) {
  const id = nextCall++;
  const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    const detail = JSON.stringify({ id, cmd, args: raw ? {} : args, raw });
    document.dispatchEvent(new CustomEvent("vorn:invoke", { detail }));
  });
}
