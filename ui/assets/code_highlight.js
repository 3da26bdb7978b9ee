// Highlights finished code blocks of agent answers in a worker, one block at
// a time, so an answer is drawn at once and its colours follow. Nothing an
// agent prints can block the page on it: a block that takes the worker longer
// than a time bound stays plain, and the worker is ended and started anew for
// the next one. The worker sends the highlighter's spans as runs of text,
// never HTML, and they replace the plain text a group of lines at a time, a
// few groups a frame, so that a long block's colours never hold the page up.
// Each block ends with data-highlight "done" or "plain".
import { addStylesheet, el } from "./dom.js";
import { appendCode, isLineGroup, lineGroup } from "./code_text.js";

// Larger blocks stay plain: their highlighting would cost more than it gives.
const MAX_CODE = 100_000;
// What one block may take: ordinary blocks take milliseconds.
const TIME_BOUND_MS = 2000;
// The part of a frame spent colouring groups of lines, and the code coloured
// in a frame at most (laid out again in that frame: styling and laying out its
// spans takes the web view several times as long as making them).
const FRAME_SHARE_MS = 4;
const FRAME_CHARS = 1536;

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
  const colouring = { job, runs, at: 0, open: [], next: code.firstChild };
  const step = () => {
    const deadline = performance.now() + FRAME_SHARE_MS;
    let chars = 0;
    do {
      const coloured = colourPiece(colouring);
      if (coloured < 0) return settle(job, "plain");
      chars += coloured;
    } while (colouring.next && chars < FRAME_CHARS && performance.now() < deadline);
    if (colouring.next) requestAnimationFrame(step);
    else settle(job, "done");
  };
  // From the next frame on: coloured in the worker's message task, its layout
  // made a stretch of its own before the frame's.
  requestAnimationFrame(step);
}

const span = (className) => el("span", { className: /^[\w -]*$/.test(className) ? className : "" });

// The next `length` characters of coloured code.
function colouredPiece(colouring, length) {
  const { runs, open } = colouring;
  const piece = document.createDocumentFragment();
  let parent = piece;
  // Spans left open by the last piece go on in this one.
  for (const name of open) parent = parent.appendChild(span(name));
  let chars = 0;
  // Spans that close right at the piece's end close in it.
  while (colouring.at < runs.length && (chars < length || runs[colouring.at] === null)) {
    const run = runs[colouring.at];
    if (run === null) {
      open.pop();
      parent = parent.parentNode ?? piece;
    } else if (typeof run === "object") {
      open.push(run.open);
      parent = parent.appendChild(span(run.open));
    } else {
      // A run longer than the rest of the piece goes on in the next one.
      const take = Math.min(run.length, length - chars);
      appendCode(parent, run.slice(0, take));
      chars += take;
      if (take < run.length) {
        runs[colouring.at] = run.slice(take);
        continue;
      }
    }
    ++colouring.at;
  }
  return piece;
}

// Colours the next group of lines (or the plain text up to the next group):
// its length, or -1 when the block is no longer on the page or its text is
// not what was coloured.
function colourPiece(colouring) {
  const { code } = colouring.job;
  const first = colouring.next;
  if (!code.isConnected || first?.parentNode !== code) return -1;
  const plain = [first];
  if (!isLineGroup(first))
    for (let node = first.nextSibling; node && !isLineGroup(node); node = node.nextSibling) plain.push(node);
  const text = plain.map((node) => node.textContent).join("");
  const piece = colouredPiece(colouring, text.length);
  if (piece.textContent !== text) return -1;
  const group = isLineGroup(first) ? first : lineGroup();
  colouring.next = plain.at(-1).nextSibling;
  if (group !== first) {
    code.insertBefore(group, first);
    plain.forEach((node) => node.remove());
  }
  group.replaceChildren(piece);
  return text.length;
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
