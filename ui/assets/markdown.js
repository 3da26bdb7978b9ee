// Agent answers as markdown: parsed by marked, then sanitised by DOMPurify
// before anything reaches the page. Links open in the browser; code blocks
// get a copy button and are highlighted a little later, off the drawing of
// the answer.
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

// Fills `node` with the rendered text. `openLink(url)` opens a link outside.
export function renderMarkdown(node, text, openLink) {
  const fragment = DOMPurify.sanitize(marked.parse(text), SANITIZE);
  for (const pre of fragment.querySelectorAll("pre")) {
    const box = el("div", { className: "md-code" });
    const code = pre.querySelector("code") || pre;
    pre.replaceWith(box);
    box.append(copyButton(code), pre);
    if (code !== pre) highlightLater(pre, code);
  }
  for (const link of fragment.querySelectorAll("a")) {
    const href = link.getAttribute("href") || "";
    link.removeAttribute("target");
    link.addEventListener("click", (event) => {
      event.preventDefault();
      if (/^https?:\/\//i.test(href)) openLink(href);
    });
  }
  node.replaceChildren(fragment);
  node.classList.add("md");
}
