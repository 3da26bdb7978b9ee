// A long list drawn as a run of lists of at most PART_ITEMS items each: the
// web view goes over every item of a list each frame one is added, so one
// list of thousands of streamed items costs more with every item. The parts
// after the first are the same kind of list (a numbered one going on from
// the number before it), with no gap between them, so they read as one list.
export const PART_ITEMS = 100;

const isItem = (node) => node.nodeName === "LI";

// Takes items for the list `first` (as marked draws it: a line break, then
// items each followed by one), filling its parts in order.
export function listParts(first) {
  const start = first.nodeName === "OL" ? Number(first.getAttribute("start") || 1) : null;
  let last = first;
  let count = [...first.children].filter(isItem).length; // items in the last part
  let given = count;                                      // items in all parts

  function newPart() {
    const part = first.cloneNode(false);
    part.classList.add("md-list-more");
    if (start !== null) part.setAttribute("start", String(start + given));
    part.append(document.createTextNode("\n"));
    last.style.marginBottom = "0";
    last.after(part);
    last = part;
    count = 0;
  }

  const parts = {
    // Appends finished items (and the text between them), a new part each PART_ITEMS items.
    add(nodes) {
      for (const node of nodes) {
        if (isItem(node) && count >= PART_ITEMS) newPart();
        // An item drawn in its place as it streamed stays there.
        if (node.parentNode !== last) last.append(node);
        if (isItem(node)) {
          ++count;
          ++given;
        }
      }
    },
    // Where items still being written are drawn: after the last finished one.
    get last() {
      return last;
    },
    // No items yet: the parts after the first go, the first keeps its line break.
    clear() {
      while (last !== first) {
        const part = last;
        last = part.previousSibling;
        part.remove();
      }
      first.style.marginBottom = "";
      if (!first.getAttribute("style")) first.removeAttribute("style");
      first.replaceChildren(...[...first.childNodes].slice(0, 1));
      count = given = 0;
    },
  };
  return parts;
}

// A list of more than PART_ITEMS items, drawn whole, split into its parts.
export function splitLongList(list) {
  const items = [...list.children].filter(isItem);
  if (items.length <= PART_ITEMS) return;
  const rest = [];
  for (let node = items[PART_ITEMS]; node; node = node.nextSibling) rest.push(node);
  for (const node of rest) node.remove();
  listParts(list).add(rest);
}
