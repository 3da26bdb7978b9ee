// Agent answers as markdown: parsed by marked, then sanitised by DOMPurify
// before anything reaches the page. Links open in the browser; code blocks
// get a copy button.
import "./vendor/marked.js"; // a UMD build: it defines globalThis.marked
import DOMPurify from "./vendor/purify.js";
import { el } from "./dom.js";

const { marked } = globalThis;
marked.setOptions({ gfm: true, headerIds: false, mangle: false });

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
    pre.replaceWith(box);
    box.append(copyButton(pre.querySelector("code") || pre), pre);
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
