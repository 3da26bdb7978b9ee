// System notifications while the window is hidden or not focused: when a
// coding agent proposes a plan that waits for approval, when its turn is
// done, and when an assistant asks for an approval.
import { invoke } from "./core.js";
import { listen } from "./event.js";

const away = () => document.hidden || !document.hasFocus();

function tell(title, body, approval) {
  if (!away()) return;
  const args = { title, body };
  if (approval) args.approval = approval;
  invoke("notify", args).catch(() => {});
}

// An assistant's event that asks for an approval: its kind names one and it carries the approval's id.
function approvalOf(event) {
  if (!event || typeof event !== "object") return null;
  const kind = String(event.kind || event.type || "");
  const id = event.approval_id || event.id;
  return /approval/i.test(kind) && typeof id === "string" ? id : null;
}

export function startNotifications() {
  const prompts = new Map(); // session id -> what the person asked, for the notification's body

  listen("session-event", ({ payload }) => {
    const { session_id: id, event } = payload || {};
    if (!event) return;
    if (event.type === "user.message" && !prompts.has(id)) prompts.set(id, event.text);
    const about = prompts.get(id) || "Your coding session";
    if (event.type === "plan.proposed") tell("A plan is waiting for your approval", about);
    else if (event.type === "turn.completed") tell("The agent has finished", about);
    else if (event.type === "session.ended") prompts.delete(id);
  });

  listen("agent-event", ({ payload }) => {
    const id = approvalOf(payload && payload.event);
    if (!id) return;
    const event = payload.event;
    const text = event.title || event.summary || event.message || event.text;
    tell("Your assistant needs your approval", typeof text === "string" ? text : `Assistant ${payload.agent_id}`,
      { agent_id: payload.agent_id, id });
  });
}
