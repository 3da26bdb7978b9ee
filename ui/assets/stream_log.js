// Server answers and stream events in words: a value becomes labelled lines
// (nested values indented), an event a line with its kind in words. The JSON
// itself sits in a fold that only the developer switch shows (see rawFolds).
import { el } from "./dom.js";

const KEEP = 500;
const SUMMARY_KEYS = ["text", "message", "content", "delta", "summary", "title", "detail", "status", "state", "url", "name"];
const LONG_TEXT = 2000;

// "preview_url" -> "Preview url", "toolName" -> "Tool name".
export function labelOf(key) {
  const words = String(key).replace(/([a-z])([A-Z])/g, "$1 $2").replace(/[_-]+/g, " ").trim().toLowerCase();
  return words ? words[0].toUpperCase() + words.slice(1) : String(key);
}

function scalarText(value) {
  if (value === null || value === undefined) return "none";
  if (typeof value === "boolean") return value ? "yes" : "no";
  const text = String(value);
  return text.length > LONG_TEXT ? `${text.slice(0, LONG_TEXT)}…` : text;
}

// Any JSON value as readable nodes: text as text, an object as label/value
// lines, a list as a numbered list. Depth is bounded; deeper parts are summarised.
export function words(value, depth = 0) {
  if (value === null || typeof value !== "object") return el("span", { className: "words-text", textContent: scalarText(value) });
  if (depth > 3) return el("span", { className: "words-text", textContent: summary(value) });
  if (Array.isArray(value)) {
    if (!value.length) return el("span", { className: "words-none", textContent: "none" });
    return el("ol", { className: "words-list" }, ...value.slice(0, 200).map((item) => el("li", {}, words(item, depth + 1))));
  }
  const entries = Object.entries(value);
  if (!entries.length) return el("span", { className: "words-none", textContent: "nothing" });
  return el("dl", { className: "words" }, ...entries.flatMap(([key, field]) => [
    el("dt", { textContent: labelOf(key) }),
    el("dd", {}, words(field, depth + 1)),
  ]));
}

// One line of words for a value.
export function summary(value) {
  if (value === null || typeof value !== "object") return scalarText(value);
  if (Array.isArray(value)) return `${value.length} item${value.length === 1 ? "" : "s"}`;
  for (const key of SUMMARY_KEYS) {
    const field = value[key];
    if (typeof field === "string" && field.trim()) return field.length > 300 ? `${field.slice(0, 300)}…` : field;
  }
  return Object.entries(value)
    .filter(([key, field]) => key !== "kind" && key !== "type" && (field === null || typeof field !== "object"))
    .slice(0, 4)
    .map(([key, field]) => `${labelOf(key)}: ${scalarText(field)}`)
    .join(" · ");
}

// The JSON of a value, folded; shown only inside a root that rawFolds marks.
export function rawFold(value) {
  return el("details", { className: "raw-json" }, el("summary", { textContent: "JSON" }),
    el("pre", { textContent: JSON.stringify(value, null, 2) }));
}

// Shows the JSON folds under `root` exactly while the developer switch is on.
export function rawFolds(root, store) {
  const follow = (on) => root.classList.toggle("show-raw", !!on);
  follow(store.get("developer"));
  return store.subscribe("developer", follow);
}

function kindOf(value) {
  if (value && typeof value === "object" && !Array.isArray(value)) {
    if (typeof value.kind === "string") return value.kind;
    if (typeof value.type === "string") return value.type;
  }
  return "message";
}

// A list that follows its newest entry only while the person is at the
// bottom, and keeps the last 500. `draw(value)` makes an entry's nodes.
export function followingList(className) {
  const list = el("ol", { className });
  const atBottom = () => list.scrollHeight - list.scrollTop - list.clientHeight < 24;
  const append = (node) => {
    const follow = atBottom();
    list.append(node);
    while (list.childElementCount > KEEP) list.firstElementChild.remove();
    if (follow) list.scrollTop = list.scrollHeight;
  };
  return { node: list, append, clear: () => list.replaceChildren() };
}

// A stream's events, one readable line each: time, kind in words, summary;
// `describe(value)` may answer the line's text for kinds a view knows.
export function streamLog(describe = () => null) {
  const list = followingList("stream-log");
  const add = (value) => {
    const said = describe(value);
    list.append(el("li", {},
      el("span", { className: "stream-time", textContent: new Date().toLocaleTimeString() }),
      el("span", { className: "stream-kind", textContent: said?.kind ?? labelOf(kindOf(value)) }),
      el("span", { className: "stream-summary", textContent: said?.text ?? summary(value) }),
      rawFold(value)));
  };
  return { node: list.node, add, clear: list.clear };
}
