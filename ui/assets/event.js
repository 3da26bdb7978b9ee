// Listens to the program's UI events ("menu", "deep-link", ...). The program
// delivers an event only to names the page has registered with "listen".
import { invoke } from "./core.js";

const handlers = new Map(); // id -> { event, handler }

document.addEventListener("vorn:event", (event) => {
  let message;
  try {
    message = JSON.parse(event.detail);
  } catch {
    return;
  }
  for (const entry of handlers.values())
    if (entry.event === message.event) entry.handler({ event: message.event, payload: message.payload });
});

// Resolves with a function that stops listening. The first listener of an
// event also receives what the program emitted before the page was there to
// listen (a deep link the program was started with).
export async function listen(event, handler) {
  const { id, held } = await invoke("plugin:event|listen", { event });
  handlers.set(id, { event, handler });
  for (const payload of held) handler({ event, payload });
  return () => unlisten(event, id);
}

export async function unlisten(event, id) {
  handlers.delete(id);
  await invoke("plugin:event|unlisten", { event, eventId: id });
}
