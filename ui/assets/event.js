// Listens to the program's UI events ("menu", "deep-link", ...). The program
// delivers an event only to names the page has registered with "listen", and
// delivers them in batches: one document event carries the JSON text of
// [[name, [payload, ...]], ...], runs of one name in the order emitted.
import { invoke } from "./core.js";

const handlers = new Map(); // id -> { event, handler }

function call(handler, message) {
  try {
    handler(message);
  } catch (error) {
    // One failing handler must not cost the rest of the batch its events.
    console.error(error);
  }
}

document.addEventListener("vorn:events", (event) => {
  let runs;
  try {
    runs = JSON.parse(event.detail);
  } catch {
    return;
  }
  if (!Array.isArray(runs)) return;
  for (const [name, payloads] of runs) {
    if (!Array.isArray(payloads)) continue;
    const listening = [];
    for (const [id, entry] of handlers) if (entry.event === name) listening.push([id, entry.handler]);
    for (const payload of payloads)
      for (const [id, handler] of listening) if (handlers.has(id)) call(handler, { event: name, payload });
  }
});

// Resolves with a function that stops listening. The first listener of an
// event also receives what the program emitted before the page was there to
// listen (a deep link the program was started with).
export async function listen(event, handler) {
  const { id, held } = await invoke("plugin:event|listen", { event });
  handlers.set(id, { event, handler });
  for (const payload of held) call(handler, { event, payload });
  return () => unlisten(event, id);
}

export async function unlisten(event, id) {
  handlers.delete(id);
  await invoke("plugin:event|unlisten", { event, eventId: id });
}
