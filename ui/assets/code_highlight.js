// Highlights finished code blocks of agent answers in a worker, one block at
// a time, so an answer is drawn at once and its colours follow. Nothing an
// agent prints can block the page on it: a block that takes the worker longer
// than a time bound stays plain, and the worker is ended and started anew for
// the next one. The highlighter's HTML goes through the sanitiser too.
// Each block ends with data-highlight "done" or "plain".
import DOMPurify from "./vendor/purify.js";
import { addStylesheet, el } from "./dom.js";
import { splitCode } from "./code_text.js";

// Larger blocks stay plain: their highlighting would cost more than it gives.
const MAX_CODE = 100_000;
// What one block may take: ordinary blocks take milliseconds.
const TIME_BOUND_MS = 2000;
const SANITIZE = { RETURN_DOM_FRAGMENT: true, ALLOWED_TAGS: ["span"], ALLOWED_ATTR: ["class"] };

const queue = [];
let worker = null;
let ready = false;
let current = null; // {pre, code, text, id, timer}
let lastId = 0;
let styled = false;
let broken = false; // the worker could not start: blocks stay plain

function addStyles() {
  if (styled) return;
  styled = true;
  addStylesheet("/assets/code_highlight.css");
  for (const [href, media] of [["/assets/vendor/highlight-light.css", "not all and (prefers-color-scheme: dark)"],
    ["/assets/vendor/highlight-dark.css", "(prefers-color-scheme: dark)"]])
    if (!document.querySelector(`link[href="${href}"]`)) document.head.append(el("link", { rel: "stylesheet", href, media }));
}

function startWorker() {
  worker = new Worker("/assets/highlight_worker.js");
  ready = false;
  worker.onmessage = ({ data }) => {
    if (data.ready) {
      ready = true;
      next();
    } else if (current && data.id === current.id) {
      clearTimeout(current.timer);
      const job = current;
      current = null;
      show(job, data.html);
      next();
    }
  };
  worker.onerror = (event) => {
    console.error("The code highlighter failed:", event.message);
    broken ||= !ready;
    if (current) {
      clearTimeout(current.timer);
      settle(current, "plain");
    }
    current = null;
    stopWorker();
    next();
  };
}

function stopWorker() {
  worker?.terminate();
  worker = null;
  ready = false;
}

const settle = ({ pre }, state) => (pre.dataset.highlight = state);

function show(job, html) {
  const { pre, code, text } = job;
  if (html === null || !code.isConnected || code.textContent !== text) return settle(job, "plain");
  const fragment = DOMPurify.sanitize(html, SANITIZE);
  // The sanitiser may only drop markup, never change the text.
  if (fragment.textContent !== text) return settle(job, "plain");
  addStyles();
  splitCode(fragment);
  code.replaceChildren(fragment);
  code.classList.add("hljs");
  pre.classList.add("hl");
  settle(job, "done");
}

function next() {
  while (!current && queue.length) {
    const job = queue.shift();
    // A block drawn over before its turn (an answer drawn anew, a transcript
    // shown anew) is no longer on the page.
    if (!job.code.isConnected) continue;
    job.text = job.code.textContent;
    if (broken || !job.text.trim() || job.text.length > MAX_CODE) {
      settle(job, "plain");
      continue;
    }
    if (!worker) startWorker();
    if (!ready) {
      queue.unshift(job);
      return;
    }
    current = job;
    job.id = ++lastId;
    worker.postMessage({ id: job.id, text: job.text, language: job.code.dataset.language || "" });
    job.timer = setTimeout(() => {
      if (current !== job) return;
      current = null;
      stopWorker();
      settle(job, "plain");
      next();
    }, TIME_BOUND_MS);
  }
}

// Highlights `code` (inside `pre`) soon, once the answer is on the page: the
// queue is looked at after the task that drew the answer.
export function highlightLater(pre, code) {
  if (!queue.length) queueMicrotask(next);
  queue.push({ pre, code });
}
