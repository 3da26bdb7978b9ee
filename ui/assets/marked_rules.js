// marked's rules tried at the start of the text only, as they are written:
// this web view runs a pattern such as /^ {0,3}(...)/ at every place of the
// text until one matches, so each rule tried on the rest of a long paragraph
// costs that rest's length, and lexing it costs its length squared. A sticky
// copy of the pattern is tried at the start alone, as the "^" says.

// A pattern matched at the start of the text only: its lastIndex is reset for each match.
class Anchored extends RegExp {
  exec(text) {
    this.lastIndex = 0;
    return super.exec(text);
  }
}

// True when every alternative at the top of `source` starts with "^".
function anchored(source) {
  let depth = 0;
  let inClass = false;
  let start = true;
  for (let i = 0; i < source.length; ++i) {
    const c = source[i];
    if (start && c !== "^") return false;
    start = false;
    if (c === "\\") ++i;
    else if (inClass) inClass = c !== "]";
    else if (c === "[") inClass = true;
    else if (c === "(") ++depth;
    else if (c === ")") --depth;
    else if (c === "|" && depth === 0) start = true;
  }
  return !start;
}

// Makes the anchored patterns of `rules` (and of the groups in it) sticky, once.
export function anchorRules(rules) {
  for (const [name, rule] of Object.entries(rules)) {
    if (rule instanceof Anchored) continue;
    if (rule instanceof RegExp) {
      if (!/[gmy]/.test(rule.flags) && anchored(rule.source)) rules[name] = new Anchored(rule.source, `${rule.flags}y`);
    } else if (rule && typeof rule === "object") anchorRules(rule);
  }
}
