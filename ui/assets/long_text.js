// A long paragraph (or a tight list item's text) drawn in boxes of bounded
// length: the web view lays out a block as a whole each time it changes, so
// one block of hundreds of KB costs that much with every line added, and
// swapping it in formatted at once is the page's longest task. While it is
// open it shows its text plain, in boxes of about PLAIN_BOX characters taking
// new lines as they come; once closed it is lexed in steps and its formatted
// parts (cut at line ends between inline tokens, so a part never splits a
// link, an emphasis or a code span) replace the plain text one by one.
import { el } from "./dom.js";
import { inlineSteps } from "./inline_steps.js";

const PLAIN_BOX = 2048;
// A formatted part is drawn and laid out whole in a drawing step: about a
// step's budget at this length.
export const PART_CHARS = 2048;

const drawings = new WeakMap();
// The drawing of a box made here.
export const longTextOf = (node) => drawings.get(node) ?? null;

// A text token cut after the line break at `at` in its raw text.
function cutText(token, at) {
  // Escaping leaves line breaks as they are: the n-th in the raw text is the n-th in the text.
  const count = token.raw.slice(0, at + 1).split("\n").length - 1;
  let textAt = -1;
  for (let i = 0; i < count; ++i) textAt = token.text.indexOf("\n", textAt + 1);
  return [
    { ...token, raw: token.raw.slice(0, at + 1), text: token.text.slice(0, textAt + 1) },
    { ...token, raw: token.raw.slice(at + 1), text: token.text.slice(textAt + 1) },
  ];
}

// Inline tokens in parts of about PART_CHARS raw characters, each but the
// last ending at a line break in a text token (or at the first one past that
// length, where a line is longer).
function* partsOf(tokens) {
  let part = [];
  let length = 0;
  for (let token of tokens) {
    while (token.type === "text" && length + token.raw.length > PART_CHARS) {
      const room = PART_CHARS - length;
      let at = room > 0 ? token.raw.lastIndexOf("\n", room - 1) : -1;
      if (at < 0) at = token.raw.indexOf("\n");
      if (at < 0) break;
      const [head, tail] = cutText(token, at);
      part.push(head);
      yield { tokens: part, length: length + head.raw.length };
      part = [];
      length = 0;
      token = tail;
    }
    if (token.raw || token.type !== "text") {
      part.push(token);
      length += token.raw.length;
    }
  }
  if (part.length) yield { tokens: part, length };
}

// A long text's box. `bare`: a tight list item's text (no paragraph of its
// own). `drawPart(tokens, bare)` gives the page nodes of a part's inline
// tokens; `schedule(job)` runs job.step(deadline) at later frames while it
// answers true.
export function longText({ bare, drawPart, schedule }) {
  const node = el("div", { className: bare ? "md-para md-bare" : "md-para" });
  const plain = []; // the plain boxes' text nodes, in order
  let shown = 0;    // characters they hold
  let closed = false;

  let full = true;  // the last box takes no more text
  // Adds text to the last plain box, and to new ones once it holds about
  // PLAIN_BOX characters (ending at a line's end where a line ends near).
  function append(text) {
    for (let at = 0; at < text.length; ) {
      if (full) {
        plain.push(document.createTextNode(""));
        node.append(el("div", { className: "md-lines" }, plain[plain.length - 1]));
        full = false;
      }
      const last = plain[plain.length - 1];
      let end = Math.min(text.length, at + PLAIN_BOX - last.length);
      if (end < text.length) {
        full = true;
        const lineEnd = text.lastIndexOf("\n", end - 1) + 1;
        if (lineEnd > at) end = lineEnd;
        else if (last.length) continue;
      }
      last.appendData(text.slice(at, end));
      at = end;
    }
    shown += text.length;
  }

  // Drops the plain text past `length`.
  function cutTo(length) {
    while (shown > length) {
      const last = plain[plain.length - 1];
      const drop = Math.min(last.length, shown - length);
      if (drop === last.length) {
        last.parentNode.remove();
        plain.pop();
        full = true;
      } else last.deleteData(last.length - drop, drop);
      shown -= drop;
    }
  }

  // Drops the first `length` characters of the plain text.
  function dropFront(length) {
    while (length > 0 && plain.length) {
      const first = plain[0];
      const drop = Math.min(first.length, length);
      if (drop === first.length) {
        first.parentNode.remove();
        plain.shift();
      } else first.deleteData(0, drop);
      length -= drop;
      shown -= drop;
    }
  }

  const drawing = {
    node,
    // The text shown plain: `text` after the first `keep` characters shown.
    show(keep, text) {
      if (closed) return;
      cutTo(keep);
      append(text);
    },
    // The whole text, lexed by `lexer` (for its reference links): formatted from the next frames on.
    close(text, lexer) {
      if (closed) return;
      closed = true;
      if (shown > text.length) cutTo(text.length);
      if (shown < text.length) append(text.slice(shown));
      const steps = inlineSteps(lexer, text);
      let parts = null;
      schedule({
        step(deadline) {
          if (!parts) {
            if (!steps.step(deadline)) return true;
            parts = partsOf(steps.tokens);
          }
          while (performance.now() < deadline) {
            const { value, done } = parts.next();
            if (done) {
              dropFront(shown);
              return false;
            }
            node.insertBefore(drawPart(value.tokens, bare), plain[0]?.parentNode ?? null);
            dropFront(value.length);
            // Laid out now, within the step's budget: a formatted part takes the
            // web view about as long to lay out as to draw, and the parts of a
            // step laid out together at the next frame made it a long task.
            node.getBoundingClientRect();
          }
          return true;
        },
      });
    },
  };
  drawings.set(node, drawing);
  return drawing;
}
