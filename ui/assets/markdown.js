// Agent answers as markdown: parsed by marked, then sanitised by DOMPurify
// before anything reaches the page. Links open in the browser; code blocks
// get a copy button and are highlighted a little later, off the drawing of
// the answer. A streamed answer is drawn block by block: finished blocks are
// drawn once and kept, only the last one is drawn again, at most once a frame.
import "./vendor/marked.js"; // a UMD build: it defines globalThis.marked
import DOMPurify from "./vendor/purify.js";
import { el } from "./dom.js";
import { highlightLater } from "./code_highlight.js";
import { appendLines, splitCode } from "./code_text.js";

const { marked } = globalThis;
marked.setOptions({ gfm: true, headerIds: false, mangle: false });

const ESCAPED = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
const escapeHtml = (text) => text.replace(/[&<>"']/g, (c) => ESCAPED[c]);

// A fenced block keeps its language as a data attribute: the sanitiser drops classes.
marked.use({
  renderer: {
    code(code, info) {
      const language = (info || "").match(/^\S*/)[0];
      const attribute = language ? ` data-language="${escapeHtml(language)}"` : "";
      return `<pre><code${attribute}>${escapeHtml(code.replace(/\n$/, ""))}\n</code></pre>\n`;
    },
  },
});

const SANITIZE = {
  RETURN_DOM_FRAGMENT: true,
  FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "iframe", "img", "video", "audio", "svg", "math"],
  FORBID_ATTR: ["style", "class", "id"],
};

function copyButton(code) {
  const button = el("button", { className: "md-copy", textContent: "Copy", type: "button" });
  button.addEventListener("click", async () => {
    await navigator.clipboard.writeText(code.textContent).catch(() => {});
    button.textContent = "Copied";
    setTimeout(() => (button.textContent = "Copy"), 1200);
  });
  return button;
}

// The page nodes of rendered blocks; code is highlighted only when `finished`
// (a block still streaming is drawn again before it would be worth it).
function nodesOf(tokens, openLink, finished) {
  if (!tokens.length) return [];
  const fragment = DOMPurify.sanitize(marked.parser(tokens), SANITIZE);
  for (const pre of fragment.querySelectorAll("pre")) {
    const box = el("div", { className: "md-code" });
    const code = pre.querySelector("code") || pre;
    pre.replaceWith(box);
    box.append(copyButton(code), pre);
    splitCode(code);
    if (finished && code !== pre) highlightLater(pre, code);
  }
  for (const link of fragment.querySelectorAll("a")) {
    const href = link.getAttribute("href") || "";
    link.removeAttribute("target");
    link.addEventListener("click", (event) => {
      event.preventDefault();
      if (/^https?:\/\//i.test(href)) openLink(href);
    });
  }
  return [...fragment.childNodes];
}

// Text as marked's lexer reads it, for the complete lines only: the raw
// lengths of its blocks then add up to this text. (A lone "\r" at the end may
// still be the first half of "\r\n".)
function lexerText(text) {
  const lines = text.replace(/\r\n|\r(?!$)/g, "\n");
  const complete = lines.lastIndexOf("\n") + 1;
  return lines.slice(0, complete).replace(/^( *)(\t+)/gm, (_, spaces, tabs) => spaces + "    ".repeat(tabs.length)) +
    lines.slice(complete);
}

// A code block whose closing fence has come: it can only be followed, not changed.
const closedFence = (token) =>
  token.type === "code" && /^ {0,3}(`{3,}(?!`)|~{3,}(?!~))[^\n]*\n(?:[\s\S]*\n)? {0,3}\1[`~]* *\n*$/.test(token.raw);

// Blocks nothing after them can change: a closed code block, a heading, a rule.
const closed = (token) => closedFence(token) || token.type === "heading" || token.type === "hr";

// Where the blocks still open start: the last block may change as text comes,
// and so may the one before it while the last one's first line is unfinished
// ("3" may become "3. item" of the list above it).
function openFrom(tokens, source) {
  const last = tokens.findLastIndex((token) => token.type !== "space");
  if (last < 0) return 0;
  if (closedFence(tokens[last])) return last + 1;
  const start = tokens.slice(0, last).reduce((sum, token) => sum + token.raw.length, 0);
  if (/^(?:[ \t]*\n)*[^\n]*\n/.test(source.slice(start))) return last;
  const before = tokens.findLastIndex((token, i) => i < last && token.type !== "space");
  return before < 0 || closed(tokens[before]) ? last : before;
}

// Streams waiting to be drawn, drawn at the next frame within its budget:
// under a flood of parts the rest waits for the frames after it, in order.
// While a frame's budget does not keep up with the parts coming, drawing also
// goes on in tasks of the same budget between frames: a frame's own work
// (laying out and painting the page) is then paid for more text at a time.
const FRAME_BUDGET_MS = 8;
const waiting = new Set();
let frameAsked = false;
let taskAsked = false;
let drawnWaiters = [];
const tasks = new MessageChannel();
tasks.port1.onmessage = () => {
  taskAsked = false;
  drawSome();
};

function drawWaiting() {
  frameAsked = false;
  drawSome();
}

function drawSome() {
  const deadline = performance.now() + FRAME_BUDGET_MS;
  for (const stream of [...waiting]) {
    if (performance.now() >= deadline) break;
    waiting.delete(stream);
    if (stream.step(deadline)) waiting.add(stream);
  }
  if (waiting.size) {
    askFrame();
    // Behind (the budget ran out, not a block waiting for more text): go on soon.
    if (performance.now() >= deadline && !taskAsked) {
      taskAsked = true;
      tasks.port2.postMessage(0);
    }
    return;
  }
  const drawn = drawnWaiters;
  drawnWaiters = [];
  drawn.forEach((resolve) => resolve());
}

function askFrame() {
  if (frameAsked) return;
  frameAsked = true;
  requestAnimationFrame(drawWaiting);
}

// Resolves once every streamed part has been drawn.
export function whenDrawn() {
  return waiting.size ? new Promise((resolve) => drawnWaiters.push(resolve)) : Promise.resolve();
}

// New text lexed with each step beyond the blocks still open: marked's lexer
// slows down on long inputs, and a step has to fit in a frame's budget.
const SLICE = 2048;
// An open block longer than this (a long list, a table) is drawn again only
// once enough has come for it, or after a frame for each such length.
const LONG_OPEN = 16_384;

// Leading tabs as marked's lexer reads them.
const expandTabs = (lines) => lines.replace(/^( *)(\t+)/gm, (_, spaces, tabs) => spaces + "    ".repeat(tabs.length));

// A fenced code block still open at the end of the text: its new lines are
// appended to its code, unlexed, until its closing line comes. Its code reads
// as marked draws it: the blank lines at its end are held back (marked drops
// the last of them), the unfinished line follows.

// The text complete lines (each ending in "\n") add to the code.
function heldBack(fence, lines) {
  let end = lines.length;
  while (end > 0 && lines[end - 1] === "\n") --end;
  const added = end ? "\n".repeat(fence.held) + expandTabs(lines.slice(0, end)) : "";
  fence.held = end ? lines.length - end : fence.held + lines.length;
  return added;
}

// The code's end after its complete lines: the unfinished line, or what marked
// keeps of the held blank lines.
const tailOf = (fence, line) => (line ? `${"\n".repeat(fence.held)}${expandTabs(line)}\n` : "\n".repeat(Math.max(fence.held - 2, 0) + 1));

// The open fence at the start of `open` (drawn in `box`) as one taking lines,
// or null when its drawn code is not what that would show.
function openFence(open, box) {
  const code = box?.querySelector?.("pre > code");
  const opener = /^(`{3,}|~{3,})[^\n]*\n/.exec(open);
  if (!code || !opener || open.includes("\r")) return null;
  const body = open.slice(opener[0].length);
  const consumed = body.lastIndexOf("\n") + 1;
  const fence = { code, tail: document.createTextNode(""), held: 0, at: opener[0].length + consumed,
    closing: new RegExp(`^ {0,3}${opener[1]}[~\`]* *$`) };
  const lines = heldBack(fence, body.slice(0, consumed));
  fence.tail.data = tailOf(fence, body.slice(consumed));
  if (code.textContent !== lines + fence.tail.data) return null;
  code.replaceChildren(fence.tail);
  appendLines(code, lines, fence.tail);
  return fence;
}

// Draws markdown into `node` as its text grows: append() parts of it as they
// stream (drawn from the next frame on), finish() with the whole text (drawn at once).
export function markdownStream(node, openLink) {
  node.classList.add("md");
  let text = "";      // all of it, as given
  let open = "";      // the text after the blocks drawn for good
  let shown = 0;      // how much of `open` its open blocks show
  let openNodes = []; // the page nodes of the blocks still open
  let links = Object.create(null); // reference links defined so far
  let fence = null;   // the open code block taking lines as they come
  let waited = 0;     // frames a long open block has waited
  let ended = false;  // finish() drew every block for good
  let anew = false;   // a part came after the whole text: draw it all again

  // Lexes `open` up to `cut`: the blocks nothing can change any more are drawn
  // for good, the rest (all of it when `final`) replaces the open blocks.
  function drawTo(cut, final) {
    const source = lexerText(open.slice(0, cut));
    const lexer = new marked.Lexer(marked.defaults);
    Object.assign(lexer.tokens.links, links);
    // An unclosed fence is code only when its last line has ended.
    const tokens = lexer.lex(source.endsWith("\n") ? source : `${source}\n`);
    Object.assign(links, tokens.links);
    const kept = final ? tokens.length : openFrom(tokens, source);
    const done = Object.assign(tokens.slice(0, kept), { links });
    const rest = Object.assign(tokens.slice(kept), { links });
    const doneLength = Math.min(done.reduce((sum, token) => sum + token.raw.length, 0), source.length);
    open = source.slice(doneLength) + open.slice(cut);
    shown = source.length - doneLength;
    for (const old of openNodes) old.remove();
    node.append(...nodesOf(done, openLink, true));
    openNodes = nodesOf(rest, openLink, false);
    node.append(...openNodes);
    return rest;
  }

  // The open fence takes the new lines; its closing line draws it for good.
  function growFence() {
    const fresh = open.slice(fence.at);
    if (fresh.includes("\r")) {
      // Carriage returns: lexed as any block is.
      fence = null;
      return;
    }
    let lineStart = 0;
    let closeAt = -1;
    for (let end = fresh.indexOf("\n"); end >= 0; end = fresh.indexOf("\n", lineStart)) {
      if (fence.closing.test(fresh.slice(lineStart, end))) {
        closeAt = end;
        break;
      }
      lineStart = end + 1;
    }
    appendLines(fence.code, heldBack(fence, fresh.slice(0, lineStart)), fence.tail);
    if (closeAt >= 0) {
      fence.tail.data = tailOf(fence, "");
      const pre = fence.code.parentNode;
      highlightLater(pre, fence.code);
      open = open.slice(fence.at + closeAt);
      shown = 0;
      openNodes = [];
      fence = null;
      return;
    }
    fence.at += lineStart;
    fence.tail.data = tailOf(fence, fresh.slice(lineStart));
    shown = open.length;
  }

  // One piece of drawing; false once everything that came is drawn.
  function drawStep() {
    if (fence) growFence();
    if (fence) return false;
    const fresh = open.length - shown;
    if (!fresh) return false;
    const rest = drawTo(sliceEnd(), false);
    if (rest.length === 1 && rest[0].type === "code") fence = openFence(open.slice(0, shown), openNodes[0]);
    return open.length > shown;
  }

  // Where the next slice of `open` ends: a line's end past the new text a
  // step lexes (at least as much as the open blocks hold, so that a long
  // block is lexed a bounded number of times).
  function sliceEnd() {
    const end = shown + Math.max(SLICE, shown);
    return end >= open.length ? open.length : open.indexOf("\n", end) + 1 || open.length;
  }

  // A long open block (a long list, a table) is lexed again only once a fair
  // share of new text has come, or after a frame for each such length.
  function mustWait() {
    if (fence || shown <= LONG_OPEN || (open.length - shown) * 4 >= shown || ++waited >= shown / LONG_OPEN) {
      waited = 0;
      return false;
    }
    return true;
  }

  // Everything at once: finished blocks for good, the rest in slices.
  function drawAll(final) {
    fence = null;
    while (open.length - shown > SLICE) drawTo(sliceEnd(), false);
    drawTo(open.length, final);
  }

  function restart() {
    anew = ended = false;
    node.replaceChildren();
    openNodes = [];
    links = Object.create(null);
    open = text;
    shown = 0;
  }

  const stream = {
    // Draws until `deadline`; true while text is left for the next frame.
    step(deadline) {
      if (anew) {
        restart();
        drawAll(false);
        return false;
      }
      if (mustWait()) return true;
      while (drawStep()) if (performance.now() >= deadline) return true;
      return false;
    },
  };

  return {
    get text() {
      return text;
    },
    append(part) {
      if (!part) return;
      text += part;
      open += part;
      // A part after the whole text goes on from its last block: drawn anew, once.
      anew ||= ended;
      waiting.add(stream);
      askFrame();
    },
    // The whole text: a text that only goes on from what streamed draws just
    // the rest, so nothing drawn moves; a different one is drawn anew.
    finish(all) {
      waiting.delete(stream);
      if (!anew && all.startsWith(text) && !Object.keys(links).length) {
        open += all.slice(text.length);
        text = all;
      } else {
        text = all;
        restart();
      }
      drawAll(true);
      ended = true;
    },
  };
}

// Fills `node` with the rendered text. `openLink(url)` opens a link outside.
export function renderMarkdown(node, text, openLink) {
  node.replaceChildren();
  markdownStream(node, openLink).finish(text);
}
