// Code as text nodes of bounded length: the web view lays out and paints one
// long text run (a minified line, a hex dump) several times more slowly than
// the same text in pieces, and code blocks do not wrap.
const PIECE = 1024;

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

// Cuts the long text nodes under `root` into pieces.
export function splitCode(root) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const long = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) if (node.length > PIECE) long.push(node);
  for (let node of long)
    while (node.length > PIECE) node = node.splitText(cutAt(node.data, PIECE));
}
