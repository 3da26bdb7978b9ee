// A readable list of a stream's events, newest last: the event's kind, a
// one-line summary, and the JSON folded below it. Follows the newest event
// only while the person is at the bottom; keeps the last 500.
import { el } from "./dom.js";

const KEEP = 500;
const SUMMARY_KEYS = ["text", "message", "content", "delta", "summary", "title", "detail", "status", "state", "url", "name"];

function summary(value) {
  if (value === null || typeof value !== "object") return JSON.stringify(value);
  if (Array.isArray(value)) return `${value.length} items`;
  for (const key of SUMMARY_KEYS) {
    const field = value[key];
    if (typeof field === "string" && field.trim()) return field.length > 300 ? `${field.slice(0, 300)}…` : field;
  }
  const scalars = Object.entries(value)
    .filter(([key, field]) => key !== "kind" && key !== "type" && (field === null || typeof field !== "object"))
    .slice(0, 4)
    .map(([key, field]) => `${key}: ${typeof field === "string" ? field : JSON.stringify(field)}`);
  return scalars.join(" · ");
}

function kindOf(value) {
  if (value && typeof value === "object" && !Array.isArray(value)) {
    if (typeof value.kind === "string") return value.kind;
    if (typeof value.type === "string") return value.type;
  }
  return "message";
}

export function streamLog() {
  const list = el("ol", { className: "stream-log" });
  const atBottom = () => list.scrollHeight - list.scrollTop - list.clientHeight < 24;
  const add = (value) => {
    const follow = atBottom();
    const raw = el("pre", { className: "stream-raw", textContent: JSON.stringify(value, null, 2) });
    const item = el(
      "li",
      {},
      el("span", { className: "stream-time", textContent: new Date().toLocaleTimeString() }),
      el("span", { className: "stream-kind", textContent: kindOf(value) }),
      el("span", { className: "stream-summary", textContent: summary(value) }),
      el("details", {}, el("summary", { textContent: "JSON" }), raw),
    );
    list.append(item);
    while (list.childElementCount > KEEP) list.firstElementChild.remove();
    if (follow) list.scrollTop = list.scrollHeight;
  };
  const clear = () => list.replaceChildren();
  return { node: list, add, clear };
}
