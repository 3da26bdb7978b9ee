// Highlights finished code blocks of agent answers. The highlighter is a
// large script, loaded on the first block; blocks wait in a queue worked off
// in short slices between tasks, so an answer is drawn at once and its
// colours follow. The highlighter's HTML goes through the sanitiser too.
import DOMPurify from "./vendor/purify.js";
import { addStylesheet, el } from "./dom.js";

// Larger blocks stay plain: their highlighting would cost more than it gives.
const MAX_CODE = 100_000;
// Time one slice may take before yielding to the page.
const SLICE_MS = 8;
// Languages guessed for a block that names none: a few common ones (guessing
// among all of them costs seconds).
const GUESSED = ["bash", "shell", "javascript", "typescript", "python", "json", "cpp", "c", "rust", "go", "java",
  "css", "xml", "yaml", "diff", "sql", "ini", "dockerfile", "makefile", "ruby", "php"];
// A guess below this relevance is no better than plain text.
const MIN_RELEVANCE = 5;
const SANITIZE = { RETURN_DOM_FRAGMENT: true, ALLOWED_TAGS: ["span"], ALLOWED_ATTR: ["class"] };

let loading = null;
const queue = [];
let working = false;

function loadHighlighter() {
  loading ??= import("./vendor/highlight.js").then(() => {
    const { hljs } = globalThis;
    hljs.configure({ languages: GUESSED, hideUpgradeWarningAcceptNoSupportOrSecurityUpdates: true });
    addStylesheet("/assets/code_highlight.css");
    for (const [href, media] of [["/assets/vendor/highlight-light.css", "not all and (prefers-color-scheme: dark)"],
      ["/assets/vendor/highlight-dark.css", "(prefers-color-scheme: dark)"]])
      if (!document.querySelector(`link[href="${href}"]`)) document.head.append(el("link", { rel: "stylesheet", href, media }));
    return hljs;
  });
  return loading;
}

function highlightOne(hljs, { pre, code }) {
  // A block drawn over before its turn (an assistant's answer drawn again as
  // it streams, a transcript shown anew) is no longer on the page.
  if (!code.isConnected) return;
  const text = code.textContent;
  if (!text.trim() || text.length > MAX_CODE) return;
  const named = code.dataset.language;
  let result;
  if (named && hljs.getLanguage(named)) result = hljs.highlight(named, text, true);
  else if (!named) result = hljs.highlightAuto(text);
  if (!result || (!named && result.relevance < MIN_RELEVANCE)) return;
  const fragment = DOMPurify.sanitize(result.value, SANITIZE);
  // The sanitiser may only drop markup, never change the text.
  if (fragment.textContent !== text) return;
  code.replaceChildren(fragment);
  code.classList.add("hljs");
  pre.classList.add("hl");
}

async function work() {
  working = true;
  try {
    const hljs = await loadHighlighter();
    while (queue.length) {
      const end = performance.now() + SLICE_MS;
      while (queue.length && performance.now() < end) {
        try {
          highlightOne(hljs, queue.shift());
        } catch (error) {
          console.error(error);
        }
      }
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
  } catch (error) {
    console.error(error);
    queue.length = 0;
  } finally {
    working = false;
  }
}

// Highlights `code` (inside `pre`) soon, once the answer is on the page.
export function highlightLater(pre, code) {
  queue.push({ pre, code });
  if (!working) work();
}
