// An assistant's live events drawn as a conversation: its words as markdown,
// a tool call as one row with its state (updated in place when its result
// comes), an approval request as a card that stands out with what it asks and
// where to answer it, anything else as a quiet line. Each entry carries its
// event's JSON in a fold that only the developer switch shows.
import { el, icon } from "./dom.js";
import { markdownStream, renderMarkdown } from "./markdown.js";
import { followingList, labelOf, rawFold, summary, words } from "./stream_log.js";

const TEXT_KEYS = ["text", "content", "message", "markdown", "body", "delta"];
const MESSAGE_KINDS = /^(message|text|reply|response|answer|chat|assistant_message|user_message|assistant|user)$/;
const DELTA_KINDS = /(^|_)(delta|chunk|token|partial)$/;
const STATE_WORDS = {
  running: "running", in_progress: "running", started: "running", pending: "waiting", queued: "waiting",
  ok: "done", done: "done", success: "done", succeeded: "done", completed: "done", complete: "done", finished: "done",
  error: "failed", failed: "failed", failure: "failed", cancelled: "stopped", canceled: "stopped", declined: "declined",
  denied: "declined", rejected: "declined", approved: "approved",
};
const MARKS = { running: "…", waiting: "…", done: "✓", failed: "✗", stopped: "⊘", declined: "⊘", approved: "✓" };

function textOf(event) {
  for (const key of TEXT_KEYS) {
    const value = event[key];
    if (typeof value === "string") return value;
    // A content list of parts: the text parts, joined.
    if (Array.isArray(value) && value.some((part) => typeof part?.text === "string"))
      return value.filter((part) => typeof part?.text === "string").map((part) => part.text).join("\n\n");
  }
  return null;
}

function idOf(event, ...keys) {
  for (const key of keys) if (typeof event[key] === "string" || typeof event[key] === "number") return String(event[key]);
  return null;
}

// What a tool call or an approval is asked with.
const inputOf = (event) => event.input ?? event.arguments ?? event.args ?? event.params;

function stateOf(event, fallback) {
  const raw = [event.status, event.state, event.decision, event.outcome].find((value) => typeof value === "string");
  if (event.is_error === true || (event.error && typeof event.error !== "boolean")) return "failed";
  if (raw) return STATE_WORDS[raw.toLowerCase()] ?? raw.toLowerCase().replace(/_/g, " ");
  return fallback;
}

// What sort of entry an event is, by its kind (the server's event name).
export function entryKind(event) {
  const kind = String(event.kind ?? event.type ?? "message").toLowerCase();
  if (kind.includes("approval") || kind === "permission_request" || kind === "needs_approval") return "approval";
  if (kind.includes("tool")) return "tool";
  if (/error|failed|failure/.test(kind)) return "error";
  if (DELTA_KINDS.test(kind) && textOf(event) !== null) return "delta";
  if (MESSAGE_KINDS.test(kind) && textOf(event) !== null) return "message";
  if (!("kind" in event) && textOf(event) !== null) return "message";
  return "other";
}

export function assistantFeed(app) {
  const list = followingList("as-feed");
  const messages = new Map(); // message id -> {markdown, folds}
  const tools = new Map(); // call id -> row parts
  const approvals = new Map(); // approval id -> card parts
  let streaming = null; // the message that deltas without an id go to
  const openLink = (url) => app.invoke("open_link", { url }).catch((error) => app.status(app.errorText(error), { error: true }));

  const entry = (className, event, ...children) => el("li", { className }, ...children, rawFold(event));

  function message(event, append) {
    const id = idOf(event, "message_id", "id");
    const known = (id && messages.get(id)) || (append && !id ? streaming : null);
    const text = textOf(event) ?? "";
    // Parts are drawn at the next frame, only their last block again: a long
    // answer costs its length, not its length for each part.
    const draw = (markdown) => (append ? markdown.append(text) : markdown.finish(text));
    if (known) {
      draw(known.markdown);
      known.folds.append(rawFold(event));
      return;
    }
    const role = String(event.role ?? event.from ?? event.author ?? (event.kind === "user_message" ? "user" : "assistant")).toLowerCase();
    const body = el("div", { className: "as-text" });
    const markdown = markdownStream(body, openLink);
    draw(markdown);
    const node = entry(`as-message ${role === "user" ? "from-person" : "from-assistant"}`, event, body);
    const parts = { markdown, folds: node };
    if (id) messages.set(id, parts);
    streaming = parts;
    list.append(node);
  }

  function tool(event) {
    const id = idOf(event, "call_id", "tool_call_id", "tool_use_id", "id");
    const kind = String(event.kind ?? "").toLowerCase();
    const isResult = /result|output|end|done|complete|finish/.test(kind);
    const state = stateOf(event, isResult ? "done" : "running");
    let row = id ? tools.get(id) : null;
    if (!row) {
      const mark = el("span", { className: "as-tool-mark" });
      const stateText = el("span", { className: "as-tool-state" });
      const name = el("span", { className: "as-tool-name" });
      const details = el("div", { className: "as-tool-details" });
      const box = el("details", { className: "as-tool" }, el("summary", {}, icon("gear", "as-tool-icon"), name, stateText, mark), details);
      row = { box, mark, stateText, name, details, node: entry("as-entry", event, box) };
      if (id) tools.set(id, row);
      list.append(row.node);
    } else row.node.append(rawFold(event));
    const toolName = event.name ?? event.tool ?? event.tool_name ?? event.title;
    if (typeof toolName === "string" && toolName) row.name.textContent = labelOf(toolName);
    else if (!row.name.textContent) row.name.textContent = "A tool";
    row.stateText.textContent = state;
    row.mark.textContent = MARKS[state] ?? "";
    row.box.dataset.state = state;
    const input = inputOf(event);
    if (input !== undefined && input !== null)
      row.details.append(el("div", { className: "as-tool-part" }, el("strong", { textContent: "Asked with" }), words(typeof input === "string" ? tryJson(input) : input)));
    const output = event.output ?? event.result ?? (isResult ? event.content : undefined) ?? (typeof event.error === "string" ? event.error : event.error?.message);
    if (output !== undefined && output !== null)
      row.details.append(el("div", { className: "as-tool-part" }, el("strong", { textContent: state === "failed" ? "Failed with" : "Answered" }), words(output)));
  }

  function showAnswered(card, state) {
    card.state.textContent = state === "waiting" ? "Waiting for your answer" : `Answered: ${state}`;
    card.node.classList.toggle("answered", state !== "waiting");
    card.answer.hidden = state !== "waiting";
  }

  function approval(event) {
    const id = idOf(event, "approval_id", "id", "request_id");
    const known = id ? approvals.get(id) : null;
    const state = stateOf(event, "waiting");
    if (known) {
      // A later event about the same approval: it was answered or withdrawn.
      known.node.append(rawFold(event));
      showAnswered(known, state);
      return;
    }
    const title = event.title ?? event.summary ?? event.action ?? event.tool ?? event.name ?? "The assistant asks for your approval";
    const description = event.description ?? event.text ?? event.message ?? event.reason ?? event.detail;
    const asked = el("div", { className: "as-approval-text" });
    if (typeof description === "string") renderMarkdown(asked, description, openLink);
    const input = inputOf(event);
    const choices = (Array.isArray(event.actions) ? event.actions : Array.isArray(event.options) ? event.options : [])
      .map((choice) => (typeof choice === "string" ? choice : choice?.label ?? choice?.name ?? choice?.title))
      .filter((choice) => typeof choice === "string");
    const stateLine = el("span", { className: "as-approval-state" });
    const answer = el("button", { className: "primary", type: "button", textContent: "Answer in Vorn…" });
    answer.addEventListener("click", () =>
      app.invoke("open_vorn_page", { path: "/portal/approvals" }).catch((error) => app.status(app.errorText(error), { error: true })));
    const node = entry("as-approval", event,
      el("div", { className: "as-approval-head" }, icon("attention", "as-approval-icon"),
        el("strong", { textContent: typeof title === "string" ? title : summary(title) })),
      asked,
      input !== undefined && input !== null ? el("div", { className: "as-tool-part" }, el("strong", { textContent: "What it would do" }), words(input)) : "",
      choices.length ? el("p", { className: "as-approval-choices", textContent: `Answers: ${choices.join(", ")}` }) : "",
      el("div", { className: "as-approval-actions" }, answer, stateLine));
    const card = { node, state: stateLine, answer };
    showAnswered(card, state);
    if (id) approvals.set(id, card);
    list.append(node);
  }

  function error(event) {
    const text = typeof event.error === "string" ? event.error : event.error?.message ?? textOf(event) ?? event.detail ?? summary(event);
    list.append(entry("as-error", event, el("strong", { textContent: "The assistant reports a problem: " }), String(text)));
  }

  function other(event) {
    list.append(entry("as-note", event,
      el("span", { className: "as-note-kind", textContent: labelOf(event.kind ?? event.type ?? "event") }),
      el("span", { textContent: ` ${summary(event)}` })));
  }

  const add = (event) => {
    if (!event || typeof event !== "object") return;
    const sort = entryKind(event);
    if (sort !== "delta" && sort !== "message") streaming = null;
    if (sort === "message") message(event, false);
    else if (sort === "delta") message(event, true);
    else if (sort === "tool") tool(event);
    else if (sort === "approval") approval(event);
    else if (sort === "error") error(event);
    else other(event);
  };
  const clear = () => {
    list.clear();
    messages.clear();
    tools.clear();
    approvals.clear();
    streaming = null;
  };
  return { node: list.node, add, clear };
}

function tryJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}
