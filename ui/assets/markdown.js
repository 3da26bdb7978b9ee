// Agent answers as markdown: parsed by marked, then sanitised by DOMPurify
// before anything reaches the page. Links open in the browser; code blocks
// get a copy button and are highlighted a little later, off the drawing of
// the answer. A streamed answer is drawn block by block: finished blocks are
// drawn once and kept, only the last one is drawn again, at most once a frame.
import "./vendor/marked.js"; // a UMD build: it defines globalThis.marked
import DOMPurify from "./vendor/purify.js";
import { el } from "./dom.js";
import { highlightLater } from "./code_highlight.js";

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

// Draws markdown into `node` as its text grows: append() parts of it as they
// stream (drawn at the next frame), finish() with the whole text (drawn at once).
export function markdownStream(node, openLink) {
  node.classList.add("md");
  let text = "";      // all of it, as given
  let open = "";      // the text after the blocks drawn for good
  let openNodes = []; // the page nodes of the blocks still open
  let links = Object.create(null); // reference links defined so far
  let frame = 0;
  let ended = false;  // finish() drew every block for good

  function draw(final) {
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
    const source = lexerText(open);
    const lexer = new marked.Lexer(marked.defaults);
    Object.assign(lexer.tokens.links, links);
    // An unclosed fence is code only when its last line has ended.
    const tokens = lexer.lex(source.endsWith("\n") ? source : `${source}\n`);
    Object.assign(links, tokens.links);
    const kept = final ? tokens.length : openFrom(tokens, source);
    const done = Object.assign(tokens.slice(0, kept), { links });
    const rest = Object.assign(tokens.slice(kept), { links });
    const doneLength = done.reduce((sum, token) => sum + token.raw.length, 0);
    open = source.slice(Math.min(doneLength, source.length));
    for (const old of openNodes) old.remove();
    node.append(...nodesOf(done, openLink, true));
    openNodes = nodesOf(rest, openLink, false);
    node.append(...openNodes);
  }

  const drawAll = (all, final = true) => {
    node.replaceChildren();
    openNodes = [];
    links = Object.create(null);
    text = open = all;
    ended = false;
    draw(final);
  };

  return {
    get text() {
      return text;
    },
    append(part) {
      if (!part) return;
      text += part;
      open += part;
      frame ||= requestAnimationFrame(() => {
        frame = 0;
        // A part after the whole text goes on from its last block: drawn anew, once.
        if (ended) drawAll(text, false);
        else draw(false);
      });
    },
    // The whole text: a text that only goes on from what streamed draws just
    // the rest, so nothing drawn moves; a different one is drawn anew.
    finish(all) {
      if (all.startsWith(text) && !Object.keys(links).length) {
        open += all.slice(text.length);
        text = all;
        draw(true);
      } else drawAll(all);
      ended = true;
    },
  };
}

// Fills `node` with the rendered text. `openLink(url)` opens a link outside.
export function renderMarkdown(node, text, openLink) {
  node.replaceChildren();
  markdownStream(node, openLink).finish(text);
}
