// A long table drawn as a run of tables of at most PART_ROWS body rows each:
// the web view lays out a whole table again when a row is added, so one
// table of thousands of rows costs more with every row that streams in. The
// first part is the table as marked draws it (its header row, its first
// rows) and sets the column widths; the parts after it take those widths with
// a fixed layout, so they read as one table (.md-table-more in session.css).
// A later row's word wider than its column widens that column in every part,
// as one table would. (content-visibility: auto on the parts left a part in
// sight unpainted in this web view, so every part is laid out once.)
import { el } from "./dom.js";

// Runs `work` as a task of its own (a MessageChannel's: no timer clamping).
const taskChannel = new MessageChannel();
const taskWork = [];
taskChannel.port1.onmessage = () => taskWork.shift()();
function asTask(work) {
  taskWork.push(work);
  taskChannel.port2.postMessage(0);
}

// A widened column lays the first part out again in one go, and a row added
// lays its part out again, so a part is kept short: at 250 rows a widening
// took 20-40 ms, and at 100 the frames that added rows took 40-50 ms.
export const PART_ROWS = 50;

// Takes body rows for the table `first` (as marked draws it, in its parent
// already), filling its parts in order.
export function tableParts(first) {
  let body = first.tBodies[0] || first.appendChild(document.createElement("tbody"));
  let count = body.rows.length; // rows given to the last part
  const more = [];              // the boxes of the parts after the first
  let shape = null;             // the first part's widths, once laid out
  let watcher = null;
  const least = [];             // a column's width where a later part's word needed more than the first part gave

  // The first part's columns as laid out; null while it is not on a page.
  function measure() {
    const head = first.tHead?.rows[0];
    const width = first.getBoundingClientRect().width;
    if (!head || !width) return null;
    return { width, columns: [...head.cells].map((cell) => cell.getBoundingClientRect().width) };
  }

  function fit(box) {
    const table = box.firstChild;
    table.style.width = `${shape.width}px`;
    table.style.tableLayout = "fixed";
    const columns = table.querySelector("colgroup") || table.insertBefore(el("colgroup"), table.firstChild);
    columns.replaceChildren(...shape.columns.map((width) => el("col", { style: `width: ${width}px` })));
  }

  // The rows of a part that decide its columns' widths: for each column, the
  // row with its longest text and the one with its longest word.
  function decidingRows(box) {
    const picked = new Set();
    for (let column = 0; column < shape.columns.length; ++column) {
      let text = null;
      let word = null;
      let textLength = -1;
      let wordLength = -1;
      for (const row of box.firstChild.tBodies[0].rows) {
        const content = row.cells[column]?.textContent || "";
        if (content.length > textLength) [text, textLength] = [row, content.length];
        for (const [token] of content.matchAll(/\S+/g)) if (token.length > wordLength) [word, wordLength] = [row, token.length];
      }
      if (text) picked.add(text);
      if (word) picked.add(word);
    }
    return [...picked];
  }

  // Column widths of those rows laid out as a table of their own in a hidden
  // box beside the answer: as narrow as their words allow ("words"), or as
  // the page would lay them out ("alone"). A few rows, not a whole part, which
  // takes many times as long to lay out each way.
  function widthsOf(rows, way, room) {
    const probe = el("div", { className: `md-table-probe md-table-${way}` },
      el("table", {}, el("tbody", {}, ...rows.map((row) => row.cloneNode(true)))));
    probe.style.width = `${room}px`;
    first.parentNode.append(probe);
    const widths = [...probe.querySelector("tr").cells].map((cell) => cell.getBoundingClientRect().width);
    probe.remove();
    return widths.slice(0, shape.columns.length);
  }

  // Where a word of a later part needs a column wider than the first part's,
  // the first part's columns (and so every part's) take the widths the part
  // alone would have while the whole still fits the page, else only as wide
  // as its widest words. Only then do the parts change (refitAll).
  function widen(box) {
    if (!box.firstChild.rows.length || !first.isConnected) return;
    const room = first.parentNode.getBoundingClientRect().width;
    const rows = decidingRows(box);
    const words = widthsOf(rows, "words", room);
    if (!words.some((width, i) => width > shape.columns[i] + 0.5)) return;
    const laidOut = widthsOf(rows, "alone", room);
    const wider = shape.columns.map((width, i) => Math.max(width, laidOut[i] || 0, words[i] || 0));
    const wanted = wider.reduce((sum, width) => sum + width, 0) <= room ? wider : shape.columns.map((width, i) => Math.max(width, words[i] || 0));
    let grown = false;
    wanted.forEach((width, i) => {
      if (width <= shape.columns[i] + 0.5) return;
      least[i] = Math.ceil(width);
      grown = true;
    });
    if (!grown) return;
    const columns = first.querySelector("colgroup") || first.insertBefore(el("colgroup"), first.firstChild);
    columns.replaceChildren(...shape.columns.map((_, i) => el("col", least[i] ? { style: `width: ${least[i]}px` } : {})));
    shape = measure() || shape;
    refitAll();
  }

  // Every part takes the first part's widths: the newest (the one in sight
  // while the answer is followed) at once, the others one a frame, newest
  // first. At once, every part of a long table was laid out in one task.
  const stale = [];
  let refitting = false;
  function refitStep() {
    const box = stale.pop();
    if (box) fit(box);
    if (stale.length) requestAnimationFrame(refitStep);
    else refitting = false;
  }
  function refitAll() {
    if (!more.length) return;
    stale.splice(0, stale.length, ...more.slice(0, -1));
    fit(more.at(-1));
    if (stale.length && !refitting) {
      refitting = true;
      requestAnimationFrame(refitStep);
    }
  }

  // A finished part's words are measured once the page is laid out (a
  // ResizeObserver's turn says so), in a task of its own: measuring while it
  // is drawn would lay out the page there and then, and in the observer's
  // turn it made the frame that drew the part's rows 5-15 ms longer. Parts
  // finished before the first part's widths are known wait for them.
  const waiting = [];
  let checker = null;
  function check(box) {
    if (!shape) return waiting.push(box);
    checker ||= new ResizeObserver((entries) => {
      for (const { target } of entries) {
        checker.unobserve(target);
        asTask(() => widen(target));
      }
    });
    checker.observe(box);
  }

  // The widths are known once the first part is laid out, and change with it
  // (a narrower window squeezes it).
  function watch() {
    watcher = new ResizeObserver(() => {
      const now = measure();
      if (!now) return;
      shape = now;
      refitAll();
      waiting.splice(0).forEach(check);
    });
    watcher.observe(first);
  }

  function newPart() {
    if (more.length) check(more.at(-1));
    body = el("tbody");
    const box = el("div", { className: "md-table-more" }, el("table", {}, body));
    (more.at(-1) || first).after(box);
    more.push(box);
    count = 0;
    if (!watcher) watch();
    if (shape) fit(box);
  }

  // The body rows already there beyond the first part's share go on to the next parts.
  const extra = [];
  if (count > PART_ROWS) {
    for (let node = body.rows[PART_ROWS]; node; node = node.nextSibling) extra.push(node);
    count = PART_ROWS;
  }

  const parts = {
    // Appends finished rows (and the text between them), a new part each PART_ROWS rows.
    add(nodes) {
      for (const node of nodes) {
        const row = node.nodeName === "TR";
        if (row && count >= PART_ROWS) newPart();
        body.append(node);
        if (row) ++count;
      }
    },
    // Where a row still being written is drawn: after the last finished one.
    get body() {
      return body;
    },
    // The last row has come.
    end() {
      if (more.length) check(more.at(-1));
    },
  };
  parts.add(extra);
  return parts;
}

// A table of more than PART_ROWS rows, drawn whole, split into its parts.
export function splitLongTable(table) {
  if ((table.tBodies[0]?.rows.length || 0) > PART_ROWS) tableParts(table).end();
}
