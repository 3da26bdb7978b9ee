// A terminal's output as a person reads it: colours from SGR codes, other
// escape sequences dropped, the newest line followed unless the person has
// scrolled up, only the last lines and characters kept, a long line cut into
// display lines. Chunks are buffered and drawn in one go at most once per
// animation frame, so a flood costs one layout a frame and a bounded page.
import { addStylesheet, el } from "./dom.js";
import { createSgrReader } from "./sgr.js";

// Text waiting for a frame beyond which it is drawn at once: a window that
// draws no frames (hidden, minimised) must not pile it up.
const MAX_PENDING = 1 << 20;
// A line without a break (a minified bundle, base64, progress dots) is shown
// as display lines of at most this many characters, each laid out alone.
const LINE_CHARS = 10_000;

function countNewlines(text) {
  let count = 0;
  for (let i = text.indexOf("\n"); i >= 0; i = text.indexOf("\n", i + 1)) ++count;
  return count;
}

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

// `className` is added to the scrolling element; `label` names it for assistive
// technology; `maxLines` display lines and `maxChars` characters are the tail
// that is kept.
export function createTerminalOutput({ className = "", label = "Output", maxLines = 5000, maxChars = 2_000_000 } = {}) {
  addStylesheet("/assets/terminal.css");
  const cutNote = el("div", { className: "term-cut", hidden: true,
    textContent: `Earlier output was cut: the last ${maxLines.toLocaleString("en")} lines ` +
      `(${(maxChars / 1e6).toLocaleString("en")} MB of text at most) are kept.` });
  const lines = el("div", { className: "term-lines" });
  const node = el("div", { className: `term ${className}`.trim(), tabIndex: 0 }, cutNote, lines);
  node.setAttribute("role", "log");
  node.setAttribute("aria-label", label);

  const readers = new Map();  // stream -> its SGR reader
  let pending = [];           // {stream, text} or {note}
  let pendingSize = 0;
  let frame = 0;
  let newlines = 0;           // newlines shown: the lines shown are one more
  let shownChars = 0;
  let column = 0;             // characters of the last display line
  let following = true;
  let lastTop = 0;

  const readerOf = (stream) => {
    if (!readers.has(stream)) readers.set(stream, createSgrReader());
    return readers.get(stream);
  };

  // `text` with a break wherever a display line would pass LINE_CHARS.
  function cutLongLines(text) {
    let parts = null;
    let from = 0;  // the start of what is not in `parts` yet
    for (let at = 0; ; ) {
      const newline = text.indexOf("\n", at);
      const end = newline < 0 ? text.length : newline;
      while (end - at > LINE_CHARS - column) {
        const to = at + LINE_CHARS - column;
        (parts ??= []).push(text.slice(from, to), "\n");
        from = at = to;
        column = 0;
      }
      if (newline < 0) {
        column += end - at;
        break;
      }
      column = 0;
      at = newline + 1;
    }
    if (!parts) return text;
    parts.push(text.slice(from));
    return parts.join("");
  }

  // Appends one piece of text in one look, joining the last span when it looks the same.
  function appendText(piece, look) {
    const text = cutLongLines(piece);
    const last = lines.lastChild;
    if (last && last.dataset.look === look.key) {
      last.firstChild.appendData(text);
    } else {
      const span = el("span", { className: look.className }, document.createTextNode(text));
      if (look.fg) span.style.color = look.fg;
      if (look.bg) span.style.backgroundColor = look.bg;
      span.dataset.look = look.key;
      lines.append(span);
    }
    newlines += countNewlines(text);
    shownChars += text.length;
  }

  // A carriage return: what follows overwrites the line, so the line's text goes.
  function eraseLine() {
    column = 0;
    for (let span = lines.lastChild; span; span = lines.lastChild) {
      const data = span.firstChild.data;
      const end = data.lastIndexOf("\n");
      if (end >= 0) {
        shownChars -= data.length - end - 1;
        span.firstChild.deleteData(end + 1, data.length - end - 1);
        return;
      }
      shownChars -= data.length;
      span.remove();
    }
  }

  // Removes whole lines from the start until the view is within its bounds.
  function trimFront() {
    while (lines.firstChild && (newlines + 1 > maxLines || shownChars > maxChars)) {
      const text = lines.firstChild.firstChild;
      const data = text.data;
      let cut = 0;
      let dropped = 0;
      while (newlines - dropped + 1 > maxLines || shownChars - cut > maxChars) {
        const end = data.indexOf("\n", cut);
        if (end < 0) {
          // The line goes on into the next span, which goes too.
          cut = data.length;
          break;
        }
        cut = end + 1;
        ++dropped;
      }
      newlines -= dropped;
      shownChars -= cut;
      if (cut >= data.length) lines.firstChild.remove();
      else text.deleteData(0, cut);
      cutNote.hidden = false;
    }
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

  function draw() {
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
    let entries = pending;
    pending = [];
    pendingSize = 0;

    // Text that would be cut in this same drawing is never drawn: only its styles are followed.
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
      lines.replaceChildren();
      newlines = shownChars = column = 0;
      cutNote.hidden = false;
    }

    for (const entry of entries) {
      if (entry.note !== undefined) {
        if (lines.lastChild && !lines.lastChild.firstChild.data.endsWith("\n")) appendText("\n", { key: "", className: "" });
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

    if (following) toEnd();
  }

  function toEnd() {
    node.scrollTop = node.scrollHeight;
    lastTop = node.scrollTop;
  }

  function queue(entry, size) {
    pending.push(entry);
    pendingSize += size;
    if (pendingSize > MAX_PENDING) draw();
    else if (!frame) frame = requestAnimationFrame(() => {
      frame = 0;
      draw();
    });
  }

  // A view shown again (or resized) while following shows the end: drawn while
  // hidden, it could not scroll.
  new ResizeObserver(() => following && toEnd()).observe(node);

  // Only the person scrolling up stops the following; reaching the end resumes it.
  node.addEventListener("scroll", () => {
    const top = node.scrollTop;
    const atEnd = top + node.clientHeight >= node.scrollHeight - 4;
    if (atEnd) following = true;
    else if (top < lastTop) following = false;
    lastTop = top;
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
      lines.replaceChildren();
      newlines = shownChars = column = 0;
      cutNote.hidden = true;
      following = true;
      lastTop = 0;
    },
  };
}
