// A long table drawn as a run of tables of at most PART_ROWS body rows each:
// the web view lays out a whole table again when a row is added, so one
// table of thousands of rows costs more with every row that streams in. The
// first part is the table as marked draws it (its header row, its first
// rows) and sets the column widths; the parts after it take those widths with
// a fixed layout, so they read as one table (.md-table-more in session.css).
// (content-visibility: auto on the parts left a part in sight unpainted in
// this web view, so every part is laid out once.)
import { el } from "./dom.js";

export const PART_ROWS = 250;

// Takes body rows for the table `first` (as marked draws it, in its parent
// already), filling its parts in order.
export function tableParts(first) {
  let body = first.tBodies[0] || first.appendChild(document.createElement("tbody"));
  let count = body.rows.length; // rows given to the last part
  const more = [];              // the boxes of the parts after the first
  let shape = null;             // the first part's widths, once laid out
  let watcher = null;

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

  // The widths are known once the first part is laid out, and change with it
  // (a narrower window squeezes it).
  function watch() {
    watcher = new ResizeObserver(() => {
      const now = measure();
      if (!now) return;
      shape = now;
      more.forEach(fit);
    });
    watcher.observe(first);
  }

  function newPart() {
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
  };
  parts.add(extra);
  return parts;
}

// A table of more than PART_ROWS rows, drawn whole, split into its parts.
export function splitLongTable(table) {
  if ((table.tBodies[0]?.rows.length || 0) > PART_ROWS) tableParts(table);
}
