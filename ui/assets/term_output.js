// A terminal's output as a person reads it: colours from SGR codes, other
// escape sequences dropped, the newest line followed unless the person has
// scrolled up, only the last lines and characters kept. The output is held as
// lines of styled runs, and only the display rows in sight (and a few around
// them) are on the page: a long line is cut into rows as wide as the box, so
// showing the view or a flood of output costs the same whatever it holds.
// Chunks are buffered and read in one go at most once per animation frame.
import { addStylesheet, el } from "./dom.js";
import { createSgrReader } from "./sgr.js";

// Text waiting for a frame beyond which it is read at once: a window that
// draws no frames (hidden, minimised) must not pile it up.
const MAX_PENDING = 1 << 20;
// Rows drawn beyond each edge of the box, so that a little scrolling shows drawn rows.
const OVERSCAN = 10;
const TAB_STOP = 8;
// The tallest box the rows are laid out in: the page lays nothing out past
// about 33 million pixels, which a narrow box of 2 MB of output can reach.
const MAX_SPACE = 4_000_000;

function classesOf(stream, style) {
  const names = [];
  if (stream) names.push(stream);
  let { fg, bg } = style;
  if (style.inverse) {
    [fg, bg] = [bg, fg];
    names.push("t-inverse");
  }
  if (typeof fg === "number") names.push(`t-fg${fg}`);
  if (typeof bg === "number") names.push(`t-bg${bg}`);
  if (style.bold) names.push("t-bold");
  if (style.dim) names.push("t-dim");
  if (style.italic) names.push("t-italic");
  if (style.underline) names.push("t-underline");
  return { className: names.join(" "), fg: typeof fg === "string" ? fg : "", bg: typeof bg === "string" ? bg : "" };
}


// The run of `runs` (sorted by `start`) that holds character `at`.
function runAt(runs, at) {
  let low = 0;
  let high = runs.length - 1;
  while (low < high) {
    const mid = (low + high + 1) >> 1;
    if (runs[mid].start <= at) low = mid;
    else high = mid - 1;
  }
  return low;
}

const newLine = () => ({ runs: [], length: 0 });

// `className` is added to the scrolling element; `label` names it for assistive
// technology; `maxLines` lines and `maxChars` characters are the tail that is kept.
export function createTerminalOutput({ className = "", label = "Output", maxLines = 5000, maxChars = 2_000_000 } = {}) {
  addStylesheet("/assets/terminal.css");
  const cutNote = el("div", { className: "term-cut", hidden: true,
    textContent: `Earlier output was cut: the last ${maxLines.toLocaleString("en")} lines ` +
      `(${(maxChars / 1e6).toLocaleString("en")} MB of text at most) are kept.` });
  // The rows in sight, placed where they belong in a box as tall as all rows.
  const lines = el("div", { className: "term-lines" });
  const space = el("div", { className: "term-space" }, lines);
  // One row of known characters: the width of a character and the height of a row.
  const probe = el("span", { className: "term-probe", ariaHidden: "true", textContent: "0".repeat(64) });
  const node = el("div", { className: `term ${className}`.trim(), tabIndex: 0 }, cutNote, space, el("div", { className: "term-measure" }, probe));
  node.setAttribute("role", "log");
  node.setAttribute("aria-label", label);

  const readers = new Map();  // stream -> its SGR reader
  let pending = [];           // {stream, text} or {note}
  let pendingSize = 0;
  let frame = 0;
  let held = [newLine()];     // the lines kept; the last one is being written
  let heldChars = 0;          // their characters, line breaks included
  let following = true;
  let lastTop = 0;            // the scroll position last seen or set
  let hidden = true;          // not laid out when last drawn
  let drawnKey = "";          // what the drawn rows show, to skip drawing them again
  let changed = true;         // output came since the rows were drawn

  const readerOf = (stream) => {
    if (!readers.has(stream)) readers.set(stream, createSgrReader());
    return readers.get(stream);
  };

  const lastLine = () => held[held.length - 1];

  // Tabs as spaces to the next stop, counted from the start of the line.
  function expandTabs(text, column) {
    if (!text.includes("\t")) return text;
    let out = "";
    for (const c of text) {
      if (c === "\t") {
        const width = TAB_STOP - ((column + out.length) % TAB_STOP);
        out += " ".repeat(width);
      } else out += c;
    }
    return out;
  }

  function addRun(line, text, look) {
    if (!text) return;
    const last = line.runs[line.runs.length - 1];
    if (last && last.look.key === look.key) last.text += text;
    else line.runs.push({ text, look, start: line.length });
    line.length += text.length;
    heldChars += text.length;
  }

  // Appends one piece of text in one look.
  function appendText(piece, look) {
    let from = 0;
    for (let newline = piece.indexOf("\n"); ; newline = piece.indexOf("\n", from)) {
      const end = newline < 0 ? piece.length : newline;
      const line = lastLine();
      addRun(line, expandTabs(piece.slice(from, end), line.length), look);
      if (newline < 0) break;
      held.push(newLine());
      ++heldChars;
      from = newline + 1;
    }
  }

  // A carriage return: what follows overwrites the line, so the line's text goes.
  function eraseLine() {
    const line = lastLine();
    heldChars -= line.length;
    line.runs = [];
    line.length = 0;
  }

  // Drops lines, then characters, from the start until the output is within its bounds.
  function trimFront() {
    let drop = Math.max(0, held.length - maxLines);
    let chars = heldChars;
    for (let i = 0; i < drop; ++i) chars -= held[i].length + 1;
    // Whole lines go while what is left still reaches the bound; then the start of the next one.
    while (drop < held.length - 1 && chars - held[drop].length - 1 >= maxChars) chars -= held[drop++].length + 1;
    if (drop) {
      held.splice(0, drop);
      heldChars = chars;
      cutNote.hidden = false;
    }
    if (heldChars <= maxChars) return;
    // One line holds more than the bound: its start goes.
    const line = held[0];
    const cut = heldChars - maxChars;
    const runs = [];
    for (const run of line.runs) {
      if (run.start + run.text.length <= cut) continue;
      const skip = Math.max(0, cut - run.start);
      runs.push({ text: run.text.slice(skip), look: run.look, start: run.start + skip - cut });
    }
    line.runs = runs;
    line.length -= cut;
    heldChars = maxChars;
    cutNote.hidden = false;
  }

  // Where the last `maxLines` lines (or `maxChars` characters) of the pending
  // text start: {index, offset} of the pending entry, or null when it holds fewer.
  function tailStart(entries) {
    let wanted = maxLines;
    let chars = maxChars;
    for (let index = entries.length - 1; index >= 0; --index) {
      const text = entries[index].text ?? `${entries[index].note}\n`;
      const charStart = text.length - chars;
      for (let at = text.length; ; ) {
        at = at > 0 ? text.lastIndexOf("\n", at - 1) : -1;
        if (at < 0 || at < charStart) break;
        if (--wanted === 0) return { index, offset: at + 1 };
      }
      if (charStart >= 0) return { index, offset: charStart };
      chars -= text.length;
    }
    return null;
  }

  // Reads the pending output into the held lines, then draws what is in sight.
  function read() {
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
    let entries = pending;
    pending = [];
    pendingSize = 0;

    // Text that would be cut in this same reading is never held: only its styles are followed.
    const start = tailStart(entries);
    if (start) {
      for (let i = 0; i < start.index; ++i) if (entries[i].text !== undefined) readerOf(entries[i].stream).skip(entries[i].text);
      const first = entries[start.index];
      entries = entries.slice(start.index);
      if (first.text !== undefined) {
        readerOf(first.stream).skip(first.text.slice(0, start.offset));
        entries[0] = { stream: first.stream, text: first.text.slice(start.offset) };
      } else {
        entries.shift();
      }
      held = [newLine()];
      heldChars = 0;
      cutNote.hidden = false;
    }

    for (const entry of entries) {
      if (entry.note !== undefined) {
        if (lastLine().length) appendText("\n", { key: "", className: "" });
        appendText(`${entry.note}\n`, { key: "note", className: "term-note" });
        continue;
      }
      for (const piece of readerOf(entry.stream).read(entry.text)) {
        if (piece.cr) {
          eraseLine();
          continue;
        }
        const look = classesOf(entry.stream, piece.style);
        look.key = `${look.className}|${look.fg}|${look.bg}`;
        appendText(piece.text, look);
      }
    }
    trimFront();
    changed = true;
    draw();
  }

  // The width of a character and the height of a row in this box; null while
  // it is not shown. Measured at each drawing: the style sheet may come late.
  function measure() {
    const width = lines.clientWidth;
    const box = probe.getBoundingClientRect();
    if (!width || !box.width || !box.height) return null;
    const charWidth = box.width / probe.textContent.length;
    return { charWidth, rowHeight: box.height, cols: Math.max(1, Math.floor((width - 1) / charWidth)) };
  }

  // Display rows of a line: an empty last line (after a final line break) takes none.
  const rowsOf = (line, index, cols) => (line.length ? Math.ceil(line.length / cols) : index === held.length - 1 && index > 0 ? 0 : 1);

  // The spans of a line's characters [from, to).
  function spansOf(line, from, to) {
    const spans = [];
    for (let r = runAt(line.runs, from); r < line.runs.length && line.runs[r].start < to; ++r) {
      const run = line.runs[r];
      const text = run.text.slice(Math.max(0, from - run.start), to - run.start);
      const span = el("span", { className: run.look.className, textContent: text });
      if (run.look.fg) span.style.color = run.look.fg;
      if (run.look.bg) span.style.backgroundColor = run.look.bg;
      spans.push(span);
    }
    return spans;
  }

  // A scroll the person made, before its event comes: the drawing must not
  // take them back to the end first. Reaching the end resumes the following.
  function noteScroll() {
    const top = node.scrollTop;
    if (top === lastTop) return;
    if (top + node.clientHeight >= node.scrollHeight - 4) following = true;
    else if (top < lastTop) following = false;
    lastTop = top;
  }

  // Draws the rows in sight (and OVERSCAN around them) in a box as tall as all
  // rows, or, past MAX_SPACE, one where the scroll position reaches the rows in proportion.
  function draw() {
    const m = measure();
    if (!m) {
      hidden = true;
      return; // not shown: drawn when it is
    }
    const { cols, rowHeight } = m;
    let total = 0;
    const rowCounts = held.map((line, index) => {
      const rows = rowsOf(line, index, cols);
      total += rows;
      return rows;
    });
    const height = Math.min(total * rowHeight, MAX_SPACE);
    if (hidden) {
      // Shown again: a hidden box forgot where it was scrolled to.
      hidden = false;
      space.style.height = `${height}px`;
      if (!following) node.scrollTop = lastTop;
    } else {
      noteScroll();
      space.style.height = `${height}px`;
    }
    if (following) toEnd();
    const view = node.clientHeight;
    const top = Math.max(0, node.scrollTop - space.offsetTop);
    const inView = view / rowHeight;
    const range = height - view;
    // The row at the top of the box, with its fraction.
    const at = total * rowHeight <= MAX_SPACE || range <= 0 ? top / rowHeight : (Math.min(top, range) / range) * Math.max(0, total - inView);
    const first = Math.max(0, Math.floor(at) - OVERSCAN);
    const last = Math.min(total, Math.ceil(at + inView) + OVERSCAN);
    lines.style.top = `${top - (at - first) * rowHeight}px`;
    const key = `${first}:${last}:${cols}`;
    if (!changed && key === drawnKey) return;
    changed = false;
    drawnKey = key;

    const children = [];
    let row = 0;
    for (let index = 0; index < held.length && row < last; ++index) {
      const line = held[index];
      const rows = rowCounts[index];
      if (row + rows <= first) {
        row += rows;
        continue;
      }
      const from = Math.max(0, first - row);
      for (let r = from; r < rows && row + r < last; ++r) {
        if (r > from) children.push(el("br"));
        children.push(...spansOf(line, r * cols, Math.min(line.length, (r + 1) * cols)));
        // The line's own break ends its last row.
        if (r === rows - 1 && index < held.length - 1) children.push(document.createTextNode("\n"));
      }
      row += rows;
    }
    lines.replaceChildren(...children);
  }

  function toEnd() {
    node.scrollTop = node.scrollHeight;
    lastTop = node.scrollTop;
  }

  function queue(entry, size) {
    pending.push(entry);
    pendingSize += size;
    if (pendingSize > MAX_PENDING) read();
    else if (!frame) frame = requestAnimationFrame(() => {
      frame = 0;
      read();
    });
  }

  // Shown again, resized, or its style sheet come: rows are as wide as the box
  // now; while following, the end shows. (WebKit drops an observer that nothing refers to.)
  const resized = new ResizeObserver(() => {
    changed = true;
    draw();
  });
  resized.observe(node);
  resized.observe(probe);

  // Only the person scrolling up stops the following; reaching the end resumes it.
  let scrollFrame = 0;
  node.addEventListener("scroll", () => {
    noteScroll();
    if (!scrollFrame) scrollFrame = requestAnimationFrame(() => {
      scrollFrame = 0;
      draw();
    });
  });

  return {
    node,
    // Output of one stream ("stdout", "stderr", ...): its name becomes a class.
    write(text, stream = "stdout") {
      if (text) queue({ stream, text }, text.length);
    },
    // A line of our own (an exit, a close) on a line of its own.
    note(text) {
      queue({ note: text }, text.length);
    },
    clear() {
      if (frame) cancelAnimationFrame(frame);
      frame = 0;
      pending = [];
      pendingSize = 0;
      readers.clear();
      held = [newLine()];
      heldChars = 0;
      cutNote.hidden = true;
      following = true;
      lastTop = 0;
      changed = true;
      draw();
    },
  };
}
