// Reads a terminal's output stream into styled text: SGR codes (colours,
// bold, italic, underline, inverse) set the style, every other escape
// sequence and control character is dropped. A sequence cut by the end of a
// chunk is held until the next one.

const DEFAULT_STYLE = Object.freeze({ fg: null, bg: null, bold: false, dim: false, italic: false, underline: false, inverse: false });
// Controls other than tab and newline; ESC and CR among them.
const CONTROL = /[\x00-\x08\x0b-\x1f\x7f]/g;
// An unfinished sequence longer than this is held as its introducer alone:
// its body is dropped as it comes, however long it runs.
const MAX_HELD = 4096;

const CUBE = [0, 95, 135, 175, 215, 255];

// A colour of the 256-colour palette: 0-15 stay a palette index (the page's
// theme draws them); the rest become an "rgb(...)" text.
function paletteColour(n) {
  if (!(n >= 0 && n <= 255)) return null;
  if (n < 16) return n;
  if (n < 232) {
    const i = n - 16;
    return `rgb(${CUBE[Math.floor(i / 36)]},${CUBE[Math.floor(i / 6) % 6]},${CUBE[i % 6]})`;
  }
  const grey = 8 + 10 * (n - 232);
  return `rgb(${grey},${grey},${grey})`;
}

// A colour of 38/48 after its "5" or "2": [colour, values used]. `values`
// are what follows the selector; `colon` tells the colon form, where "2" is
// followed by a colour space id before r, g, b (written empty as often as not),
// from the semicolon form, where it is not.
function extendedColour(values, colon) {
  const [kind, ...rest] = values;
  if (kind === 5) return [paletteColour(rest[0] ?? 0), 2];
  if (kind !== 2) return [null, 1];
  const rgb = colon && rest.length >= 4 ? rest.slice(1, 4) : rest.slice(0, 3);
  const used = colon ? values.length : 4;
  if (rgb.length < 3) return [null, used];
  const [r, g, b] = rgb.map((c) => c ?? 0);
  return [[r, g, b].every((c) => c >= 0 && c <= 255) ? `rgb(${r},${g},${b})` : null, used];
}

// Applies one SGR parameter list ("1;31", "38;5;208", "38:2::10:20:30", "4:3")
// to a style. Parameters are split by ";", each one's sub-parameters by ":".
function applySgr(style, params) {
  const next = { ...style };
  const groups = params.split(";").map((group) => group.split(":").map((p) => (p === "" ? null : Number(p))));
  for (let i = 0; i < groups.length; ++i) {
    const [first, ...subs] = groups[i];
    const code = first ?? 0;
    if (subs.length) {
      // Sub-parameters belong to their code alone.
      if (code === 38 || code === 48) {
        const [colour] = extendedColour(subs, true);
        if (code === 38) next.fg = colour;
        else next.bg = colour;
      } else if (code === 4) next.underline = (subs[0] ?? 0) !== 0;  // an underline style; 0 is none
      continue;
    }
    if (code === 0) Object.assign(next, DEFAULT_STYLE);
    else if (code === 1) next.bold = true;
    else if (code === 2) next.dim = true;
    else if (code === 3) next.italic = true;
    else if (code === 4) next.underline = true;
    else if (code === 7) next.inverse = true;
    else if (code === 22) next.bold = next.dim = false;
    else if (code === 23) next.italic = false;
    else if (code === 24) next.underline = false;
    else if (code === 27) next.inverse = false;
    else if (code >= 30 && code <= 37) next.fg = code - 30;
    else if (code >= 90 && code <= 97) next.fg = code - 90 + 8;
    else if (code === 39) next.fg = null;
    else if (code >= 40 && code <= 47) next.bg = code - 40;
    else if (code >= 100 && code <= 107) next.bg = code - 100 + 8;
    else if (code === 49) next.bg = null;
    else if (code === 38 || code === 48 || code === 58) {
      // The semicolon form: the colour's values are the parameters that follow.
      const values = groups.slice(i + 1, i + 6).map((group) => group[0]);
      const [colour, used] = extendedColour(values, false);
      if (code === 38) next.fg = colour;
      else if (code === 48) next.bg = colour;  // 58, the underline's colour, is not drawn
      i += used;
    }
  }
  return Object.freeze(next);
}

// The end of the escape sequence that starts at `at` (an ESC), -1 when the
// text ends before it does.
function sequenceEnd(text, at) {
  const kind = text.charCodeAt(at + 1);
  if (Number.isNaN(kind)) return -1;
  if (kind === 0x5b) {
    // CSI: parameters 0x30-0x3f, intermediates 0x20-0x2f, one final 0x40-0x7e.
    let i = at + 2;
    while (i < text.length && text.charCodeAt(i) >= 0x20 && text.charCodeAt(i) <= 0x3f) ++i;
    if (i >= text.length) return -1;
    const final = text.charCodeAt(i);
    return final >= 0x40 && final <= 0x7e ? i + 1 : i;  // a broken one ends before the stray character
  }
  if (kind === 0x5d || kind === 0x50 || kind === 0x5e || kind === 0x5f || kind === 0x58) {
    // OSC, DCS, PM, APC, SOS: a string ended by BEL or ESC \.
    for (let i = at + 2; i < text.length; ++i) {
      const c = text.charCodeAt(i);
      if (c === 0x07) return i + 1;
      if (c === 0x1b) return i + 1 < text.length ? (text[i + 1] === "\\" ? i + 2 : i) : -1;
    }
    return -1;
  }
  // ESC, intermediates, one final character ("ESC ( B", "ESC =", "ESC 7").
  let i = at + 1;
  while (i < text.length && text.charCodeAt(i) >= 0x20 && text.charCodeAt(i) <= 0x2f) ++i;
  return i < text.length ? i + 1 : -1;
}

// What stands for a long unfinished sequence starting at `at`: enough of it
// that the next chunk ends it the same way, and never an SGR.
function introducerOf(text, at) {
  const kind = text[at + 1];
  if (kind === "[") return "\x1b[?";
  if ("]P^_X".includes(kind)) return text.endsWith("\x1b") ? `\x1b${kind}\x1b` : `\x1b${kind}`;
  return "\x1b ";
}

// read(text) gives the pieces of `text` in order: {text, style} for text,
// {cr: true} for a carriage return not followed by a newline. skip(text)
// follows the style changes of text that will not be shown.
export function createSgrReader() {
  let style = DEFAULT_STYLE;
  let held = "";

  function scan(chunk, emit) {
    const text = held + chunk;
    held = "";
    let from = 0;
    for (;;) {
      CONTROL.lastIndex = from;
      const found = CONTROL.exec(text);
      const at = found ? found.index : text.length;
      if (at > from && emit) emit({ text: text.slice(from, at), style });
      if (!found) return;
      const c = text.charCodeAt(at);
      if (c === 0x1b) {
        const end = sequenceEnd(text, at);
        if (end < 0) {
          held = text.length - at <= MAX_HELD ? text.slice(at) : introducerOf(text, at);
          return;
        }
        const body = text.slice(at, end);
        const sgr = /^\x1b\[([0-9;:]*)m$/.exec(body);
        if (sgr) style = applySgr(style, sgr[1]);
        from = end;
      } else if (c === 0x0d) {
        if (at + 1 === text.length) {
          held = "\r";  // a newline may follow in the next chunk
          return;
        }
        if (text.charCodeAt(at + 1) !== 0x0a && emit) emit({ cr: true });
        from = at + 1;
      } else {
        from = at + 1;
      }
    }
  }

  return {
    read(chunk) {
      const pieces = [];
      scan(chunk, (piece) => pieces.push(piece));
      return pieces;
    },
    skip(chunk) {
      scan(chunk, null);
    },
  };
}
