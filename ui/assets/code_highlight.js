// Highlights finished code blocks of agent answers in a worker, one block at
// a time, so an answer is drawn at once and its colours follow. Nothing an
// agent prints can block the page on it: a block that takes the worker longer
// than a time bound stays plain, and the worker is ended and started anew for
// the next one. The worker sends the highlighter's spans as runs of text,
// never HTML, and they replace the plain text a piece at a time, a few pieces
// a frame, so that a long block's colours never hold the page up.
// Each block ends with data-highlight "done" or "plain".
import { addStylesheet, el } from "./dom.js";
import { appendCode, cutAt } from "./code_text.js";

// Larger blocks stay plain: their highlighting would cost more than it gives.
const MAX_CODE = 100_000;
// What one block may take: ordinary blocks take milliseconds.
const TIME_BOUND_MS = 2000;
// Characters of code coloured in one piece, and the part of a frame spent on them.
const PIECE_CHARS = 2048;
const FRAME_SHARE_MS = 4;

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
      show(job, data.runs);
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

function show(job, runs) {
  const { pre, code, text } = job;
  if (runs === null || !code.isConnected || code.textContent !== text) return settle(job, "plain");
  addStyles();
  code.classList.add("hljs");
  pre.classList.add("hl");
  const colouring = { job, runs, at: 0, open: [], plain: code.firstChild };
  const step = () => {
    const deadline = performance.now() + FRAME_SHARE_MS;
    do if (!colourPiece(colouring)) return settle(job, "plain");
    while (colouring.at < runs.length && performance.now() < deadline);
    if (colouring.at < runs.length) requestAnimationFrame(step);
    else settle(job, "done");
  };
  step();
}

const span = (className) => el("span", { className: /^[\w -]*$/.test(className) ? className : "" });

// Puts the next piece of coloured code in place of the same plain text; false
// when the block is no longer on the page or its text is not what was coloured.
function colouredPiece(colouring) {
  const { runs, open } = colouring;
  const piece = document.createDocumentFragment();
  let parent = piece;
  // Spans left open by the last piece go on in this one.
  for (const name of open) parent = parent.appendChild(span(name));
  let chars = 0;
  while (colouring.at < runs.length && chars < PIECE_CHARS) {
    const run = runs[colouring.at];
    if (run === null) {
      open.pop();
      parent = parent.parentNode ?? piece;
    } else if (typeof run === "object") {
      open.push(run.open);
      parent = parent.appendChild(span(run.open));
    } else {
      // A long run is cut between pieces.
      const take = run.length <= PIECE_CHARS - chars ? run.length : cutAt(run, PIECE_CHARS - chars);
      appendCode(parent, run.slice(0, take));
      chars += take;
      if (take < run.length) {
        runs[colouring.at] = run.slice(take);
        continue;
      }
    }
    ++colouring.at;
  }
  return { piece, chars };
}

function colourPiece(colouring) {
  const { code } = colouring.job;
  if (!code.isConnected) return false;
  const { piece, chars } = colouredPiece(colouring);
  // The plain text it replaces, from the front of what is still plain.
  let replaced = "";
  let node = colouring.plain;
  for (; node && replaced.length + node.length <= chars; node = node.nextSibling) replaced += node.data;
  const partial = chars - replaced.length;
  if (partial && !node) return false;
  if (replaced + (partial ? node.data.slice(0, partial) : "") !== piece.textContent) return false;
  while (colouring.plain !== node) {
    const done = colouring.plain;
    colouring.plain = done.nextSibling;
    done.remove();
  }
  if (partial) node.deleteData(0, partial);
  code.insertBefore(piece, colouring.plain);
  return true;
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
