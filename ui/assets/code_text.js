// Code as text nodes of bounded length: the web view lays out and paints one
// long text run (a minified line, a hex dump) several times more slowly than
// the same text in pieces, and code blocks do not wrap.
const PIECE = 1024;
// A code block's lines come in groups of about this many characters, each a
// block of its own: replacing one group's text (its colours) lays out only
// that group, not the whole block.
const GROUP = 1024;

// Where text may be cut near `at`: never inside a surrogate pair, nor before a
// combining mark or a joiner (which belong to the character before them).
export function cutAt(text, at) {
  const floor = Math.max(at - 16, 0);
  let cut = at;
  while (cut > floor && /[\udc00-\udfff\u200c\u200d\ufe00-\ufe0f\p{M}]/u.test(text[cut])) --cut;
  return cut > floor ? cut : at;
}

// Appends `text` to `parent` (before `before`, when given), filling its last
// text piece there first.
export function appendCode(parent, text, before = null) {
  let at = 0;
  const last = before ? before.previousSibling : parent.lastChild;
  if (last?.nodeType === Node.TEXT_NODE && last.length < PIECE) {
    at = text.length <= PIECE - last.length ? text.length : cutAt(text, PIECE - last.length);
    last.appendData(text.slice(0, at));
  }
  while (at < text.length) {
    const end = text.length - at <= PIECE ? text.length : cutAt(text, at + PIECE);
    parent.insertBefore(document.createTextNode(text.slice(at, end)), before);
    at = end;
  }
}

export const isLineGroup = (node) => node?.nodeType === Node.ELEMENT_NODE && node.classList.contains("code-lines");
export const lineGroup = () => Object.assign(document.createElement("span"), { className: "code-lines" });

// Appends whole lines of code (each ending in "\n", but perhaps the last) to
// the line groups of `code` (before `before`, when given), filling its last group first.
export function appendLines(code, text, before = null) {
  const lineEnd = (at) => text.indexOf("\n", at) + 1 || text.length;
  let group = before ? before.previousSibling : code.lastChild;
  let size = isLineGroup(group) ? group.textContent.length : GROUP;
  let at = 0;
  while (at < text.length) {
    // Whole lines up to the group's size; a longer line alone.
    let end = lineEnd(at);
    if (size && size + end - at > GROUP) {
      group = code.insertBefore(lineGroup(), before);
      size = 0;
    }
    for (let next = lineEnd(end); end < text.length && size + next - at <= GROUP; next = lineEnd(end)) end = next;
    appendCode(group, text.slice(at, end));
    size += end - at;
    at = end;
  }
}

// Puts the text of a code block in groups of lines; other preformatted text
// (markup inside it) only has its long text nodes cut into pieces.
export function splitCode(root) {
  if ([...root.childNodes].every((node) => node.nodeType === Node.TEXT_NODE)) {
    const text = root.textContent;
    root.replaceChildren();
    appendLines(root, text);
    return;
  }
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const long = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) if (node.length > PIECE) long.push(node);
  for (let node of long)
    while (node.length > PIECE) node = node.splitText(cutAt(node.data, PIECE));
}
