// marked's inline lexing, in steps and in time that grows with the text: the
// same tokens as its Lexer's inlineTokens, which masks links and code spans
// by rebuilding the whole text for each one it meets (seconds for a paragraph
// of a few hundred KB) and lexes it all in one go.

const { marked } = globalThis;

// `source` with every match of the global `rule` replaced by `mask(match)`
// (of the same length), as marked's loop of slices makes it. A generator:
// it yields between matches, so that a long text is masked over steps.
function* masked(source, rule, mask) {
  const pieces = [];
  let at = 0;
  rule.lastIndex = 0;
  for (let match = rule.exec(source); match; match = rule.exec(source)) {
    const next = rule.lastIndex;
    yield;
    const replacement = mask(match);
    rule.lastIndex = next;
    if (replacement === null) continue;
    const [start, end] = replacement.range;
    pieces.push(source.slice(at, start), replacement.text);
    at = end;
  }
  rule.lastIndex = 0;
  if (!pieces.length) return source;
  pieces.push(source.slice(at));
  return pieces.join("");
}

const brackets = (match) => ({ range: [match.index, match.index + match[0].length], text: `[${"a".repeat(match[0].length - 2)}]` });

// The text the emphasis rule looks through: reference links, code spans,
// links and tags, and escaped "*" and "_" masked. A generator yielding now
// and then, returning the masked text.
function* maskOf(lexer, src) {
  const rules = lexer.tokenizer.rules.inline;
  let text = src;
  const links = lexer.tokens.links ? Object.keys(lexer.tokens.links) : [];
  if (links.length) {
    // Each pass searches the text the one before it masked.
    text = yield* masked(text, rules.reflinkSearch, (match) =>
      links.includes(match[0].slice(match[0].lastIndexOf("[") + 1, -1)) ? brackets(match) : null);
  }
  text = yield* masked(text, rules.blockSkip, brackets);
  // An escaped delimiter's last two characters become "++"; the search goes on
  // from the last of them, which reads as any character but "\" would.
  const escaped = rules.escapedEmSt;
  const pieces = [];
  let at = 0;
  escaped.lastIndex = 0;
  for (let match = escaped.exec(text); match; match = escaped.exec(text)) {
    const end = match.index + match[0].length;
    pieces.push(text.slice(at, end - 2), "++");
    at = end;
    yield;
    escaped.lastIndex = end - 1;
  }
  escaped.lastIndex = 0;
  if (pieces.length) {
    pieces.push(text.slice(at));
    text = pieces.join("");
  }
  return text;
}

const same = (text) => text;

// Lexes `src` with `lexer` (its reference links, its tokenizer) in steps:
// step(deadline) goes on until done (true) or past the deadline (false).
// `tokens` are marked's inline tokens for `src` once done.
export function inlineSteps(lexer, src) {
  const options = lexer.options;
  if (options.extensions?.inline || options.extensions?.startInline) {
    // Extensions are lexed as marked does, in one go.
    const tokens = [];
    return { tokens, step: () => (lexer.inlineTokens(src, tokens), true) };
  }
  // Lexers share their tokenizer, which works for the one made last.
  const tokenizer = lexer.tokenizer;
  const rules = tokenizer.rules;
  const own = () => Object.assign(tokenizer, { lexer, options, rules });
  const masking = maskOf(lexer, src);
  let maskedSrc = null;
  const tokens = [];
  let rest = src;
  let prevChar = "";
  let keepPrevChar = false;

  // Adds text to the text token before it, as marked does.
  const pushText = (token) => {
    const last = tokens[tokens.length - 1];
    if (last && token.type === "text" && last.type === "text") {
      last.raw += token.raw;
      last.text += token.text;
    } else tokens.push(token);
  };

  // One token of marked's loop, its rules in its order.
  function next() {
    if (!keepPrevChar) prevChar = "";
    keepPrevChar = false;
    let token;
    if ((token = tokenizer.escape(rest))) tokens.push(token);
    else if ((token = tokenizer.tag(rest))) pushText(token);
    else if ((token = tokenizer.link(rest))) tokens.push(token);
    else if ((token = tokenizer.reflink(rest, lexer.tokens.links))) pushText(token);
    else if ((token = tokenizer.emStrong(rest, maskedSrc, prevChar))) tokens.push(token);
    else if ((token = tokenizer.codespan(rest)) || (token = tokenizer.br(rest)) || (token = tokenizer.del(rest)) ||
      (token = tokenizer.autolink(rest, same)) || (!lexer.state.inLink && (token = tokenizer.url(rest, same)))) tokens.push(token);
    else if ((token = tokenizer.inlineText(rest, same))) {
      if (token.raw.slice(-1) !== "_") prevChar = token.raw.slice(-1);
      keepPrevChar = true;
      pushText(token);
    } else throw new Error(`Infinite loop on byte: ${rest.charCodeAt(0)}`);
    rest = rest.substring(token.raw.length);
  }

  return {
    tokens,
    step(deadline) {
      for (let count = 0; maskedSrc === null; ++count) {
        if ((count & 31) === 31 && performance.now() >= deadline) return false;
        const { value, done } = masking.next();
        if (done) maskedSrc = value;
      }
      own();
      for (let count = 0; rest; ++count) {
        if ((count & 31) === 31 && performance.now() >= deadline) return false;
        next();
      }
      return true;
    },
  };
}

// marked's inline tokens of `src`, all at once.
export function inlineTokens(lexer, src, tokens = []) {
  const steps = inlineSteps(lexer, src);
  steps.step(Infinity);
  tokens.push(...steps.tokens);
  return tokens;
}

// A lexer whose inline lexing is the one above.
export function fastLexer(options = marked.defaults) {
  const lexer = new marked.Lexer(options);
  lexer.inlineTokens = (src, tokens) => inlineTokens(lexer, src, tokens);
  return lexer;
}
