// Agent answers as markdown: parsed by marked, then sanitised by DOMPurify
// before anything reaches the page. Links open in the browser; code blocks
// get a copy button and are highlighted a little later, off the drawing of
// the answer. A streamed answer is drawn block by block: finished blocks are
// drawn once and kept (in runs of a hundred), only the last one is drawn
// again, at most once a frame. A long block is drawn in its parts: a list
// item by item, a table row by row (a long one of either in parts of bounded
// length), a quote as markdown of its own, a code block line by line; only
// its growing part is parsed and drawn again. Past MAX_MARKDOWN characters
// the rest of an answer is shown as plain text.
import "./vendor/marked.js"; // a UMD build: it defines globalThis.marked
import DOMPurify from "./vendor/purify.js";
import { el } from "./dom.js";
import { highlightLater } from "./code_highlight.js";
import { appendLines, splitCode } from "./code_text.js";
import { splitLongTable, tableParts } from "./table_parts.js";
import { appendInRuns, quoteInRuns, removeFromRuns } from "./block_runs.js";
import { listParts, splitLongList } from "./list_parts.js";
import { fastLexer, inlineTokens } from "./inline_steps.js";
import { longText, longTextOf } from "./long_text.js";
import { anchorRules } from "./marked_rules.js";

const { marked } = globalThis;
marked.setOptions({ gfm: true, headerIds: false, mangle: false });
anchorRules(marked.Lexer.rules.block);
anchorRules(marked.Lexer.rules.inline);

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

// A setext heading's underline comes before its paragraph's first blank line:
// where no line there starts like one, the rule is not tried. This web view
// runs that rule's pattern slowly enough to take most of the lexing. Inside
// a list item the rule is tried at every line, so where the next blank line
// and the next line like an underline are is kept for the text being lexed
// (lexBlocks' lexers keep the texts their blocks are lexed from).
const UNDERLINE = /\n {0,3}[=-]/g;
marked.use({
  tokenizer: {
    lheading(src) {
      const lexed = this.lexer.lexing?.at(-1);
      if (!lexed || !lexed.text.endsWith(src.slice(-64))) {
        const end = src.indexOf("\n\n");
        return /\n {0,3}[=-]/.test(end < 0 ? src : src.slice(0, end + 1)) ? false : undefined;
      }
      const at = lexed.text.length - src.length;
      // -1: none from the last place on; -2: not looked for yet.
      if (lexed.blank !== -1 && lexed.blank < at) lexed.blank = lexed.text.indexOf("\n\n", at);
      if (lexed.underline !== -1 && lexed.underline < at) {
        UNDERLINE.lastIndex = at;
        lexed.underline = UNDERLINE.exec(lexed.text)?.index ?? -1;
      }
      return lexed.underline >= 0 && (lexed.blank < 0 || lexed.underline < lexed.blank) ? false : undefined;
    },
  },
});

// A sanitiser of its own with its settings read once: read at every call,
// they cost about as much as sanitising a step's 2 KB of markup. It cleans
// markup parsed into one box of an inert document made once: given a string,
// it parses it into a new document at every call, and making and collecting
// those documents now and then stretched a step by 20 ms and more.
const sanitizer = DOMPurify(window);
sanitizer.setConfig({
  IN_PLACE: true,
  FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "iframe", "img", "video", "audio", "svg", "math"],
  FORBID_ATTR: ["style", "class", "id"],
});
let parsingBox = null;

// `html` parsed and sanitised, in a fragment of the page's document. Parsed as
// an element's inner markup, all of it lands inside the box, whatever it closes.
function sanitized(html) {
  parsingBox ||= document.implementation.createHTMLDocument("").createElement("div");
  parsingBox.innerHTML = html;
  sanitizer.sanitize(parsingBox);
  // One by one: an answer drawn whole may have more blocks than a call takes arguments.
  const fragment = document.createDocumentFragment();
  while (parsingBox.firstChild) fragment.appendChild(parsingBox.firstChild);
  return fragment;
}

function copyButton(code) {
  const button = el("button", { className: "md-copy", textContent: "Copy", type: "button" });
  button.addEventListener("click", async () => {
    await navigator.clipboard.writeText(code.textContent).catch(() => {});
    button.textContent = "Copied";
    setTimeout(() => (button.textContent = "Copy"), 1200);
  });
  return button;
}

// The page nodes of rendered blocks; code is highlighted and long tables and
// lists are split into parts only when `finished` (a block still streaming is
// drawn again before it would be worth it). A long list is split where it is
// a block of its own (`topLists`: the blocks are not items of a list drawn in
// parts already) or of a quote, as streaming would draw it.
function nodesOf(tokens, openLink, finished, topLists = true) {
  if (!tokens.length) return [];
  const long = [];
  markLong(tokens, long);
  const fragment = sanitized(marked.parser(tokens));
  drawLong(fragment, long, tokens.links, openLink, finished);
  if (finished) {
    fragment.querySelectorAll("table").forEach(splitLongTable);
    for (const list of fragment.querySelectorAll("ul, ol")) {
      if (list.parentNode === fragment ? topLists : list.parentNode.nodeName === "BLOCKQUOTE") splitLongList(list);
    }
    fragment.querySelectorAll("blockquote").forEach(quoteInRuns);
  }
  for (const pre of fragment.querySelectorAll("pre")) {
    const box = el("div", { className: "md-code" });
    const code = pre.querySelector("code") || pre;
    pre.replaceWith(box);
    box.append(copyButton(code), pre);
    splitCode(code);
    if (finished && code !== pre) highlightLater(pre, code);
  }
  wireLinks(fragment, openLink);
  return [...fragment.childNodes];
}

function wireLinks(root, openLink) {
  for (const link of root.querySelectorAll("a")) {
    const href = link.getAttribute("href") || "";
    link.removeAttribute("target");
    link.addEventListener("click", (event) => {
      event.preventDefault();
      if (/^https?:\/\//i.test(href)) openLink(href);
    });
  }
}

// Texts longer than this (a paragraph, a tight list item's text) are lexed
// inline only once they have ended, in steps, and drawn in parts (long_text.js).
const LONG_INLINE = 2048;

// The stand-ins of long texts in `tokens` get the place of their text in `long`.
function markLong(tokens, long) {
  for (const token of tokens) {
    if (token.longText !== undefined) {
      token.text = `<span data-md-long="${long.length}"></span>`;
      long.push(token.longText);
    }
    if (token.tokens) markLong(token.tokens, long);
    if (token.items) for (const item of token.items) markLong(item.tokens, long);
  }
}

// A part of a long text: its inline tokens drawn as a paragraph, or (`bare`)
// as a box of text. All the nodes parsed: a block tag written inline ends the
// paragraph there, and the text after it follows it, as in a short paragraph.
function partNodes(tokens, bare, openLink) {
  const html = marked.Parser.parseInline(tokens, marked.defaults);
  const fragment = sanitized(bare ? `<div>${html}</div>` : `<p>${html}</p>`);
  wireLinks(fragment, openLink);
  return fragment;
}

// The stand-ins of long texts replaced by their boxes: plain while `finished`
// is not, formatted from the next frames on when it is.
function drawLong(fragment, long, links, openLink, finished) {
  if (!long.length) return;
  for (const mark of fragment.querySelectorAll("span[data-md-long]")) {
    const text = long[Number(mark.dataset.mdLong)];
    const parent = mark.parentNode;
    const bare = !(parent.nodeName === "P" && parent.childNodes.length === 1);
    const drawing = longText({ bare, drawPart: (tokens) => partNodes(tokens, bare, openLink), schedule });
    (bare ? mark : parent).replaceWith(drawing.node);
    if (finished) drawing.close(text, linkedLexer(links));
    else drawing.show(0, text);
  }
}

// A lexer knowing the reference links found so far.
function linkedLexer(links) {
  const lexer = fastLexer(marked.defaults);
  Object.assign(lexer.tokens.links, links || {});
  return lexer;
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
// The budget is small because the web view's layout of what a step drew
// (lists, quotes) can cost several times the step, and comes on top of it.
const FRAME_BUDGET_MS = 5;
const waiting = new Set();
let frameAsked = false;
let taskAsked = false;
let drawnWaiters = [];
let taskEnded = -Infinity;
let frameDrewLast = false;
const tasks = new MessageChannel();
tasks.port1.onmessage = () => {
  // Right after a frame that drew, the page's other tasks (input, the next
  // parts) go first: this task's drawing and layout on top of the frame's
  // rendering made one long stretch of them.
  if (frameDrewLast) {
    frameDrewLast = false;
    tasks.port2.postMessage(0);
    return;
  }
  taskAsked = false;
  drawSome();
  // Laid out now, so that this task pays for what it drew: the frame after
  // several such tasks laid out all they drew at once.
  document.documentElement.getBoundingClientRect();
  taskEnded = performance.now();
};

// A frame right after a task that drew shows that task's drawing; the next
// task goes on with the rest. Drawing in both made one long stretch of them.
function drawWaiting() {
  frameAsked = false;
  if (taskAsked && performance.now() - taskEnded < FRAME_BUDGET_MS) return askFrame();
  drawSome();
  frameDrewLast = true;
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

// Drawing that goes on at the next frames: job.step(deadline) while it answers true.
function schedule(job) {
  waiting.add(job);
  askFrame();
}

// Resolves once every streamed part has been drawn.
export function whenDrawn() {
  return waiting.size ? new Promise((resolve) => drawnWaiters.push(resolve)) : Promise.resolve();
}

// New text lexed with each step beyond the blocks still open: marked's lexer
// slows down on long inputs, and a step has to fit in a frame's budget.
const SLICE = 2048;
// An open block longer than this (a long paragraph) is drawn again only once
// enough has come for it, or after a frame for each such length.
const LONG_OPEN = 16_384;
// Lines of an open long paragraph lexed in a step, about; of a long list
// item, fewer: marked's list rule tries a pattern of its own making on the
// rest of the text at each line, and this web view runs that pattern over all
// of it (see marked_rules.js), so a slice costs its length squared.
const PARA_SLICE = 8192;
const ITEM_SLICE = 2048;
// New rows of an open table drawn in a step: the web view's layout of 2 KB of
// rows (about 40) took 9-15 ms on top of the step's 6-8, and such frames were
// most of a mixed answer's long ones.
const TABLE_SLICE = 1024;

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

// An answer longer than this is drawn as markdown up to a line's end past it,
// and as plain text after, with a note.
const MAX_MARKDOWN = 1_000_000;
const PLAIN_BLOCK = 65_536;

const rawLength = (tokens) => tokens.reduce((sum, token) => sum + token.raw.length, 0);

// Blocks that marked's lexer reads from `source`, with the reference links
// defined so far; the links it finds are added to them.
// A long text is not lexed inline: it stands as a token holding its text
// (longText), drawn by nodesOf. With `inline` false no text is.
function lexBlocks(source, links, inline = true) {
  const lexer = new marked.Lexer(marked.defaults);
  Object.assign(lexer.tokens.links, links);
  // The texts being lexed into blocks, innermost last: the rest of a text the
  // tokenizer is given is the end of the last one.
  lexer.lexing = [];
  const blockTokens = lexer.blockTokens;
  lexer.blockTokens = function (src, tokens) {
    const text = expandTabs(src);
    lexer.lexing.push({ text, blank: -2, underline: -2 });
    try {
      return blockTokens.call(this, text, tokens);
    } finally {
      lexer.lexing.pop();
    }
  };
  // Called with depth 0 only for the blocks' texts, once the blocks are lexed.
  let depth = 0;
  lexer.inlineTokens = (src, tokens = []) => {
    if (!depth && (!inline || src.length > LONG_INLINE)) {
      if (inline) tokens.push({ type: "html", raw: "", text: "", longText: src });
      return tokens;
    }
    ++depth;
    try {
      return inlineTokens(lexer, src, tokens);
    } finally {
      --depth;
    }
  };
  // An unclosed fence is code only when its last line has ended.
  const tokens = lexer.lex(source.endsWith("\n") ? source : `${source}\n`);
  Object.assign(links, tokens.links);
  return tokens;
}

// A quote line, and the lines marked's quote rule takes after one.
const QUOTE_LINE = /^ {0,3}>/;
const QUOTE_PREFIX = /^ *>[ \t]?/;
let quoteRule = null;
const quoteRuleOf = () => (quoteRule ||= new marked.Lexer(marked.defaults).tokenizer.rules.block.blockquote);

// A list is loose once an item but the last ends with a blank line, or an
// item's blocks are parted by blank lines (marked draws its items' text in paragraphs then).
const endsBlank = (item) => /\n *\n *$/.test(item.raw);
const spacedItem = (item) => {
  const spacers = item.tokens.filter((token) => token.type === "space");
  return spacers.length > 0 && spacers.every((token) => (token.raw.match(/\n/g) || []).length > 1);
};

// The last lines of `text`, at most two.
const lastLines = (text) => text.slice(text.lastIndexOf("\n", text.lastIndexOf("\n", text.length - 2) - 1) + 1);

// An item of one text long enough to be drawn in parts (see lexBlocks).
const longItem = (item) => item.tokens.length === 1 && item.tokens[0].type === "text" && item.tokens[0].tokens?.[0]?.longText !== undefined;

// Draws blocks of markdown into `node` as text is fed to it. `links` holds
// the reference links found so far (shared with the blocks of a quote).
function blockDrawer(node, openLink, links) {
  let open = "";      // the text after the blocks drawn for good
  let shown = 0;      // how much of `open` its open blocks show
  let openNodes = []; // the page nodes of the blocks still open
  let fence = null;   // the open code block taking lines as they come
  let list = null;    // the open list taking items
  let table = null;   // the open table taking rows
  let quote = null;   // the open quote taking lines
  let para = null;    // the open long paragraph taking lines
  let waited = 0;     // frames a long open block has waited

  const dropOpen = () => {
    removeFromRuns(openNodes);
    openNodes = [];
  };

  // Lexes `open` up to `cut`: the blocks nothing can change any more are drawn
  // for good, the rest (all of it when `final`) replaces the open blocks.
  function drawTo(cut, final) {
    const source = lexerText(open.slice(0, cut));
    const tokens = lexBlocks(source, links);
    const kept = final ? tokens.length : openFrom(tokens, source);
    const done = Object.assign(tokens.slice(0, kept), { links });
    const rest = Object.assign(tokens.slice(kept), { links });
    const doneLength = Math.min(rawLength(done), source.length);
    open = source.slice(doneLength) + open.slice(cut);
    shown = source.length - doneLength;
    dropOpen();
    appendInRuns(node, nodesOf(done, openLink, true));
    openNodes = nodesOf(rest, openLink, false);
    appendInRuns(node, openNodes);
    const solid = rest.filter((token) => token.type !== "space");
    if (!final && solid.length === 1 && rest[0] === solid[0]) takeOver(rest[0]);
  }

  // An open block that grows in parts is drawn in them from now on.
  function takeOver(token) {
    const element = openNodes.find((child) => child.nodeType === Node.ELEMENT_NODE);
    if (token.type === "code") {
      fence = openFence(open.slice(0, shown), element);
      if (!fence) return;
    } else if (token.type === "list" && (token.items.length > 1 || longItem(token.items[0]))) {
      list = { ordered: token.ordered, start: token.start, loose: false, drawnLoose: false, done: [], long: null, plainFrom: 0,
        openItems: [...element.childNodes].slice(1) };
      // Its items are drawn again from the first, one by one; one long item stays, taking its lines.
      for (const item of list.openItems) item.remove();
      list.parts = listParts(element);
      const box = token.items.length === 1 && list.openItems.find((child) => child.nodeName === "LI")?.querySelector(":scope > .md-para");
      if (box && longTextOf(box)) {
        list.parts.last.append(...list.openItems);
        takeItem(token.items[0], box);
        shown = open.length;
      } else {
        list.openItems = [];
        shown = 0;
      }
    } else if (token.type === "table" && token.rows.length) {
      const head = token.raw.split("\n").slice(0, 2).join("\n") + "\n";
      const body = element.querySelector("tbody");
      if (!body || !open.startsWith(head)) return;
      body.replaceChildren();
      table = { parts: tableParts(element), head, openRows: [] };
      open = open.slice(head.length);
      shown = 0;
    } else if (token.type === "paragraph" && longTextOf(element)) {
      // Its lines are told from the blocks after it by lexing a few lines at a time.
      const taken = token.text.lastIndexOf("\n") + 1;
      const text = open.slice(0, taken);
      para = { drawing: longTextOf(element), nodes: openNodes, text, context: lastLines(text) };
      open = open.slice(taken);
    } else if (token.type === "blockquote") {
      element.replaceChildren(document.createTextNode("\n"));
      quote = { blocks: blockDrawer(element, openLink, links), midLine: false, recent: "" };
      shown = 0;
    } else return;
    // The block's nodes stay: it draws its own parts into them.
    openNodes = [];
  }

  // The page nodes of list items, as marked draws them in their list.
  function itemNodes(items, loose, finished) {
    if (!items.length) return [];
    const drawn = nodesOf([{ type: "list", raw: "", ordered: list.ordered, start: list.start, loose, items }], openLink, finished, false);
    const element = drawn.find((child) => child.nodeType === Node.ELEMENT_NODE);
    return [...element.childNodes].slice(1);
  }

  // The open list up to `cut`: items that a later item has followed are drawn
  // for good, the others again; the list ends where a block after it begins
  // on a complete line.
  function growList(cut, final) {
    const source = lexerText(open.slice(0, cut));
    const tokens = lexBlocks(source, links);
    const head = tokens[0];
    for (const item of list.openItems) item.remove();
    list.openItems = [];
    if (head?.type !== "list") {
      list = null;
      shown = 0;
      return;
    }
    const items = head.items;
    const after = tokens.slice(1);
    const next = after.findIndex((token) => token.type !== "space");
    const ended = final || (next >= 0 && source.indexOf("\n", head.raw.length + rawLength(after.slice(0, next))) >= 0);
    let doneCount = items.length;
    if (!ended) {
      const lastStart = rawLength(items.slice(0, -1));
      doneCount = source.indexOf("\n", lastStart) >= 0 ? items.length - 1 : items.length - 2;
    }
    const done = items.slice(0, Math.max(doneCount, 0));
    list.loose ||= done.some((item, i) => (i < items.length - 1 && endsBlank(item)) || spacedItem(item));
    if (list.loose !== list.drawnLoose && list.done.length) {
      // Loose from now on: the items drawn tight are drawn again, once.
      list.parts.clear();
      list.parts.add(itemNodes(list.done, list.loose, true));
    }
    list.drawnLoose = list.loose;
    list.parts.add(itemNodes(done, list.loose, true));
    list.done.push(...done);
    if (done.length) list.plainFrom = 0;
    dropOpen();
    if (ended) {
      const length = Math.min(head.raw.length, source.length);
      open = source.slice(length) + open.slice(cut);
      list = null;
      shown = 0;
      return;
    }
    const doneLength = rawLength(done);
    open = source.slice(doneLength) + open.slice(cut);
    shown = source.length - doneLength;
    const openItems = items.slice(done.length);
    list.openItems = itemNodes(openItems, list.loose || openItems.some(spacedItem), false);
    list.parts.last.append(...list.openItems);
    // What may follow the list, not yet known to end it.
    openNodes = nodesOf(Object.assign(after, { links }), openLink, false);
    appendInRuns(node, openNodes);
    // One open item of a long text alone: its lines are taken a few at a time.
    const [item] = openItems;
    const text = openItems.length === 1 && longItem(item) ? item.tokens[0] : null;
    const box = text && !openNodes.length && source.length > list.plainFrom &&
      list.openItems.find((child) => child.nodeName === "LI")?.querySelector(":scope > .md-para");
    if (box) takeItem(item, box);
  }

  // The open list's last item (at the start of `open`), one long text drawn in
  // `box`, taken a few lines at a time from its last line lexed: the lines
  // before it are its text's lines before it. `open` keeps the lines not taken.
  function takeItem(item, box) {
    const headLength = open.indexOf("\n") + 1;
    if (!headLength) return;
    const lines = item.tokens[0].text.split("\n");
    const rawLines = item.raw.split("\n");
    const taken = rawLines.length === lines.length ? item.raw.length - rawLines[rawLines.length - 1].length : headLength;
    const head = open.slice(0, headLength);
    list.long = { drawing: longTextOf(box), head, raw: open.slice(0, taken), context: lastLines(open.slice(headLength, taken)),
      text: lines.slice(0, taken > headLength ? lines.length - 1 : 1).join("\n") };
    open = open.slice(taken);
  }

  // The open list's last item, one long text, takes a slice of the new lines:
  // they are lexed after the item's first line and the two lines before them,
  // enough to tell where the text ends. It shows as plain text until then;
  // then it is drawn for good as a finished item, and true is answered: what
  // follows is drawn as any list's items are.
  function growItem(final) {
    const long = list.long;
    const { drawing, head, raw, text, context } = long;
    let end = final ? open.length : open.lastIndexOf("\n") + 1;
    if (!final && end > ITEM_SLICE) end = open.indexOf("\n", ITEM_SLICE) + 1 || end;
    let added = "";
    if (end > 0 || final) {
      const lines = lexerText(open.slice(0, end));
      const tokens = lexBlocks(head + context + lines, links, false);
      const item = tokens[0]?.type === "list" ? tokens[0].items[0] : null;
      const textLines = item?.tokens[0]?.type === "text" ? item.tokens[0].text.split("\n") : null;
      const contextLines = context.split("\n").length - 1;
      // How much of the new lines the item holds.
      const into = item ? item.raw.length - head.length - context.length : -1;
      const alone = tokens[0].items?.length === 1 && item.tokens.length === 1 && tokens.slice(1).every((token) => token.type === "space");
      if (!textLines || textLines.length < 1 + contextLines || into < 0 || (!alone && !final && item.tokens.length > 1 && tokens[0].items.length === 1)) {
        // Not what it seemed, or the item goes on past its text: lexed as any list is, this far at least.
        open = raw + lines + open.slice(end);
        list.long = null;
        list.plainFrom = raw.length + lines.length;
        shown = list.plainFrom;
        return true;
      }
      added = textLines.slice(1 + contextLines).map((line) => `\n${line}`).join("");
      if (alone && !final) {
        long.text += added;
        long.raw += lines;
        long.context = lastLines(context + lines);
        open = open.slice(end);
      } else {
        const itemText = text + added;
        drawing.close(itemText, linkedLexer(links));
        const itemRaw = raw + lines.slice(0, into);
        const textToken = { type: "text", raw: itemRaw, text: itemText, tokens: [{ type: "html", raw: "", text: "", longText: itemText }] };
        list.done.push({ type: "list_item", raw: itemRaw, task: false, loose: false, text: itemText, tokens: [textToken] });
        list.parts.add(list.openItems);
        list.openItems = [];
        list.long = null;
        open = lines.slice(into) + open.slice(end);
        shown = 0;
        return true;
      }
    }
    // Shown plain: the text taken, then the lines still to take as they were written.
    const rest = open.replace(/^[ \t]+/gm, "");
    drawing.show(text.length, added + (rest ? `\n${rest}` : ""));
    shown = open.length;
    return end > 0 && open.indexOf("\n") >= 0;
  }

  // The page nodes of a table's rows, as marked draws them in its body (all
  // in one: its parts are made as the rows are added).
  function rowNodes(source) {
    const [token] = lexBlocks(table.head + source, links);
    if (token?.type !== "table" || !token.rows.length) return { rows: 0, nodes: [] };
    const drawn = nodesOf([token], openLink, false);
    const body = drawn.find((child) => child.nodeType === Node.ELEMENT_NODE)?.querySelector("tbody");
    return { rows: token.rows.length, nodes: body ? [...body.childNodes] : [] };
  }

  // The open table up to `cut`: complete lines that are rows are drawn for
  // good, the unfinished last line again; a complete line that is not a row
  // ends it. Rows go to the table's last part, so adding them lays out only
  // that part.
  function growTable(cut, final) {
    const source = lexerText(open.slice(0, cut));
    const completeLength = final ? source.length : source.lastIndexOf("\n") + 1;
    const complete = source.slice(0, completeLength);
    dropOpen();
    for (const row of table.openRows) row.remove();
    table.openRows = [];
    let rowsLength = 0;
    if (complete) {
      const { rows, nodes } = rowNodes(complete);
      const lines = complete.split("\n");
      rowsLength = lines.slice(0, rows).reduce((sum, line) => sum + line.length + 1, 0);
      table.parts.add(nodes);
    }
    rowsLength = Math.min(rowsLength, source.length);
    open = source.slice(rowsLength) + open.slice(cut);
    const ended = final || completeLength > rowsLength;
    if (ended) {
      table.parts.end();
      table = null;
      shown = 0;
      return;
    }
    shown = source.length - rowsLength;
    const partial = source.slice(completeLength);
    if (partial) {
      table.openRows = rowNodes(partial).nodes;
      table.parts.body.append(...table.openRows);
    }
  }

  // The open quote up to `cut`: its lines, without their ">", go to the
  // quote's own blocks. A line without ">" goes on its paragraph when
  // marked's quote rule says so; that needs the line after it.
  // True while there is more to draw now.
  function growQuote(cut, final) {
    const source = lexerText(open.slice(0, cut));
    let at = 0;
    let fed = "";
    let ended = false;
    while (at < source.length) {
      const end = source.indexOf("\n", at);
      const complete = end >= 0 || final;
      const lineEnd = end >= 0 ? end : source.length;
      const line = source.slice(at, lineEnd);
      const next = end >= 0 ? end + 1 : source.length;
      if (quote.midLine || QUOTE_LINE.test(line)) {
        let body = line;
        if (!quote.midLine) {
          const prefix = QUOTE_PREFIX.exec(line)[0];
          // What the prefix takes is known once a character follows the ">".
          if (end < 0 && !final && prefix.length === line.length && !/[ \t]$/.test(prefix)) break;
          body = line.slice(prefix.length);
          quote.recent = "";
        }
        quote.recent += source.slice(at, next);
        fed += source.slice(at + line.length - body.length, next);
        quote.midLine = end < 0;
        at = next;
        continue;
      }
      if (!complete) break;
      if (!line.trim()) {
        ended = true;
        break;
      }
      const after = source.indexOf("\n", next);
      if (after < 0 && !final) break;
      const match = quoteRuleOf().exec(quote.recent + source.slice(at, after < 0 ? source.length : after + 1));
      if (!match || match[0].length < quote.recent.length + next - at) {
        ended = true;
        break;
      }
      quote.recent += source.slice(at, next);
      fed += source.slice(at, next);
      at = next;
    }
    open = source.slice(at) + open.slice(cut);
    shown = source.length - at;
    if (fed) quote.blocks.feed(fed);
    if (ended || final) {
      quote.blocks.drawAll(true);
      quote = null;
      shown = 0;
      return true;
    }
    return quote.blocks.advance();
  }

  // The open long paragraph takes a slice of the new lines (`open` holds the
  // lines not taken yet): they are lexed after the two lines before them,
  // which is enough to tell where a paragraph ends (a table's head line is the
  // line before its delimiter row). It shows as plain text until it ends;
  // then it is drawn for good, and true is answered: the blocks after it are
  // to be drawn.
  function growPara(final) {
    const { drawing, text, context } = para;
    let end = final ? open.length : open.lastIndexOf("\n") + 1;
    if (!final && end > PARA_SLICE) end = open.indexOf("\n", PARA_SLICE) + 1 || end;
    let added = "";
    if (end > 0 || final) {
      const lines = lexerText(open.slice(0, end));
      const window = context + lines;
      // A line before them, so that the first of them reads as going on a paragraph.
      const tokens = lexBlocks(`x\n${window}`, links, false);
      const first = tokens[0];
      const before = text.length - context.length;
      if (first?.type !== "paragraph" || before + first.text.length - 2 <= 0) {
        // No longer a paragraph (an underline made it a heading): lexed as any
        // block is, this far at least.
        open = text + lines + open.slice(end);
        openNodes = para.nodes;
        para = null;
        shown = open.lastIndexOf("\n", text.length + lines.length - 2) + 1;
        return true;
      }
      if (final || tokens.slice(1).some((token) => token.type !== "space")) {
        drawing.close(text.slice(0, before) + window.slice(0, first.text.length - 2), linkedLexer(links));
        open = (window + open.slice(end)).slice(Math.min(first.raw.length - 2, window.length));
        para = null;
        shown = 0;
        openNodes = [];
        return true;
      }
      added = lines;
      open = open.slice(end);
      para.text += lines;
      para.context = lastLines(window);
    }
    drawing.show(text.length, added + open);
    shown = open.length;
    return open.indexOf("\n") >= 0 && end > 0;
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

  // Where the next slice of `open` ends: a line's end past the `least` new
  // characters a step lexes (at least as many as the open blocks hold, so
  // that a long block is lexed a bounded number of times).
  function sliceEnd(least = SLICE) {
    const end = shown + Math.max(least, shown);
    return end >= open.length ? open.length : open.indexOf("\n", end) + 1 || open.length;
  }

  // One piece of drawing; false once everything that came is drawn.
  function advance() {
    if (fence) growFence();
    if (fence) return false;
    if (para) {
      const more = growPara(false);
      if (para || !more) return more;
    }
    if (quote) return growQuote(sliceEnd(), false) || open.length > shown;
    if (list?.long) {
      const more = growItem(false);
      if (list?.long || !more) return more;
    }
    if (open.length === shown) return false;
    const cut = sliceEnd(table ? TABLE_SLICE : SLICE);
    if (list) growList(cut, false);
    else if (table) growTable(cut, false);
    else drawTo(cut, false);
    return open.length > shown;
  }

  // One piece of drawing everything fed for good, the open blocks too; false once done.
  function finishStep() {
    if (advance()) return true;
    if (fence) {
      // An unfinished last line ends as marked reads it: with a line break.
      if (!open.endsWith("\n")) open += "\n";
      growFence();
      if (fence) {
        highlightLater(fence.code.parentNode, fence.code);
        fence = null;
        open = "";
        shown = 0;
        openNodes = [];
        return false;
      }
    }
    if (quote || list || table || para) {
      if (para) growPara(true);
      else if (quote) growQuote(open.length, true);
      else if (list?.long) growItem(true);
      else if (list) growList(open.length, true);
      else growTable(open.length, true);
      return true;
    }
    drawTo(open.length, true);
    open = "";
    shown = 0;
    openNodes = [];
    return false;
  }

  return {
    feed(text) {
      open += text;
    },
    advance,
    // A long open block (a long paragraph) is lexed again only once a fair
    // share of new text has come, or after a frame for each such length.
    mustWait() {
      if (fence || list || table || quote || para || shown <= LONG_OPEN || (open.length - shown) * 4 >= shown || ++waited >= shown / LONG_OPEN) {
        waited = 0;
        return false;
      }
      return true;
    },
    // Everything fed, drawn; when `final`, the open blocks for good too.
    drawAll(final) {
      while (advance());
      if (final) while (finishStep());
    },
    finishStep,
  };
}

// Draws markdown into `node` as its text grows: append() parts of it as they
// stream (drawn from the next frame on), finish() with the whole text (drawn
// at once, or, while the parts are still being drawn, as they go on).
export function markdownStream(node, openLink) {
  node.classList.add("md");
  let text = "";       // all of it, as given
  let blocks = null;   // the markdown drawn
  let links = null;    // reference links defined so far
  let given = 0;       // characters given to `blocks`
  let plain = null;    // past MAX_MARKDOWN: {text, node} of the rest, shown once the markdown is drawn
  let ended = false;   // finish() came
  let finishing = false; // ...and its drawing goes on over frames
  let anew = false;    // a part came after the whole text: draw it all again

  function restart() {
    anew = ended = finishing = false;
    node.replaceChildren();
    links = Object.create(null);
    blocks = blockDrawer(node, openLink, links);
    given = 0;
    plain = null;
  }
  restart();

  // Text to draw: as markdown up to a line's end past MAX_MARKDOWN, then plain.
  function give(part) {
    if (!plain) {
      let take = part.length;
      if (given + take > MAX_MARKDOWN) {
        const lineEnd = part.indexOf("\n", Math.max(0, MAX_MARKDOWN - given));
        take = lineEnd >= 0 ? lineEnd + 1 : given + take > MAX_MARKDOWN + SLICE ? Math.max(0, MAX_MARKDOWN + SLICE - given) : take;
        if (take < part.length) plain = { text: "", node: null };
      }
      blocks.feed(part.slice(0, take));
      given += take;
      part = part.slice(take);
    }
    if (!part) return;
    if (plain.node) addPlain(part);
    else plain.text += part;
  }

  // Plain text in blocks that end at a line's end past PLAIN_BLOCK
  // characters: text added lays out only the last block.
  function addPlain(part) {
    for (let at = 0; at < part.length; ) {
      let last = plain.node.lastChild?.firstChild;
      if (!last || plain.full) {
        last = document.createTextNode("");
        plain.node.append(el("div", {}, last));
        plain.full = false;
      }
      const lineEnd = part.indexOf("\n", at + Math.max(0, PLAIN_BLOCK - last.length));
      const end = lineEnd < 0 ? part.length : lineEnd + 1;
      last.appendData(part.slice(at, end));
      plain.full = lineEnd >= 0;
      at = end;
    }
  }

  // The markdown is drawn: the note and the plain rest follow it.
  function showPlain() {
    blocks.drawAll(true);
    plain.node = el("div", { className: "md-plain" });
    node.append(el("p", { className: "md-cut", textContent: "This answer is too long to show formatted: the rest is plain text." }), plain.node);
    addPlain(plain.text);
    plain.text = "";
  }

  const stream = {
    // Draws until `deadline`; true while text is left for the next frame.
    step(deadline) {
      if (anew) {
        const all = text;
        restart();
        give(all);
        blocks.drawAll(false);
        if (plain) showPlain();
        return false;
      }
      if (blocks.mustWait()) return true;
      while (blocks.advance()) if (performance.now() >= deadline) return true;
      if (plain && !plain.node) showPlain();
      else if (finishing && !plain) {
        // The whole text came while the parts were still being drawn: its end
        // is drawn for good in steps too.
        while (blocks.finishStep()) if (performance.now() >= deadline) return true;
      }
      finishing = false;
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
      // A part after the whole text goes on from its last block: drawn anew, once.
      anew ||= ended;
      if (!anew) give(part);
      waiting.add(stream);
      askFrame();
    },
    // The whole text: a text that only goes on from what streamed draws just
    // the rest, so nothing drawn moves; a different one is drawn anew.
    finish(all) {
      const behind = waiting.has(stream);
      if (!anew && all.startsWith(text) && !Object.keys(links).length) {
        give(all.slice(text.length));
        text = all;
      } else {
        waiting.delete(stream);
        text = all;
        restart();
        give(all);
      }
      ended = true;
      if (waiting.has(stream) && behind) {
        // Still drawing what streamed: the rest is drawn as it goes on.
        finishing = true;
        return;
      }
      waiting.delete(stream);
      if (plain) showPlain();
      else blocks.drawAll(true);
    },
  };
}

// Fills `node` with the rendered text. `openLink(url)` opens a link outside.
export function renderMarkdown(node, text, openLink) {
  node.replaceChildren();
  markdownStream(node, openLink).finish(text);
}
