// The sign-in window test's page: with the front end's own call and event
// modules it starts a single sign-on and reports, as console lines
// "E2E <json>", the answer and every "auth-changed" event that arrives.
import { invoke } from "./core.js";
import { listen } from "./event.js";

const report = (record) => console.log("E2E " + JSON.stringify(record));

async function start() {
  await listen("auth-changed", ({ event, payload }) => report({ event, payload }));
  try {
    report({ check: "sso-start", answer: { ok: true, value: await invoke("auth_sso_start", { provider: "google" }) } });
  } catch (error) {
    report({ check: "sso-start", answer: { ok: false, error } });
  }
}

start();
