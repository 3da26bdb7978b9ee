// An answer's blocks kept in runs of at most RUN_BLOCKS nodes. The web view
// goes over every child of a box each frame one of them changes, so a box of
// thousands of streamed blocks costs more with each block added (560 KB of
// paragraphs took the web view about twice as long in one box as in runs).
// A run is a plain box: margins collapse through it, so the blocks read as
// they did side by side.
import { el } from "./dom.js";

export const RUN_BLOCKS = 100;

const isRun = (node) => node?.nodeType === Node.ELEMENT_NODE && node.classList.contains("md-run");
// A long table's or list's later parts stay in its run and count as its block.
const PARTS = ".md-table-more, .md-list-more";
const isPart = (node) => node.nodeType === Node.ELEMENT_NODE && node.matches(PARTS);
const blocksIn = (run) => run.childNodes.length - run.querySelectorAll(`:scope > :is(${PARTS})`).length;

// Adds `nodes` at the end of `box`'s runs, filling its last run first.
export function appendInRuns(box, nodes) {
  let run = box.lastChild;
  let blocks = isRun(run) ? blocksIn(run) : RUN_BLOCKS;
  for (const node of nodes) {
    if (!isRun(run) || (blocks >= RUN_BLOCKS && !isPart(node))) {
      box.append((run = el("div", { className: "md-run" })));
      blocks = 0;
    }
    run.append(node);
    if (!isPart(node)) ++blocks;
  }
}

// Takes `nodes` out of their runs; a run left empty goes with them, so what
// stays is what adding the rest alone would have made.
export function removeFromRuns(nodes) {
  for (const node of nodes) {
    const run = node.parentNode;
    node.remove();
    if (isRun(run) && !run.firstChild) run.remove();
  }
}

// A quote drawn whole as one drawn as it streamed: its first line break
// where it is, its blocks in runs.
export function quoteInRuns(quote) {
  const lead = quote.firstChild?.nodeType === Node.TEXT_NODE ? 1 : 0;
  appendInRuns(quote, [...quote.childNodes].slice(lead));
}
