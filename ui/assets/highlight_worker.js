// Highlights code for the page, off its thread: the page ends this worker
// when one block takes too long (the highlighter has patterns that can run
// for seconds on a few kilobytes), and the block stays plain.
importScripts("vendor/highlight.js");

// Languages guessed for a block that names none: a few common ones (guessing
// among all of them costs seconds).
const GUESSED = ["bash", "shell", "javascript", "typescript", "python", "json", "cpp", "c", "rust", "go", "java",
  "css", "xml", "yaml", "diff", "sql", "ini", "dockerfile", "makefile", "ruby", "php"];
// A guess below this relevance is no better than plain text.
const MIN_RELEVANCE = 5;

self.hljs.configure({ languages: GUESSED, hideUpgradeWarningAcceptNoSupportOrSecurityUpdates: true });

const ENTITIES = { amp: "&", lt: "<", gt: ">", quot: '"', "#x27": "'", "#39": "'" };

// The highlighter's markup as the page builds it, without parsing HTML there:
// a string is text, a class name opens a span ({open}), null closes one.
function runsOf(html) {
  const runs = [];
  for (const [, open, close, text] of html.matchAll(/<span class="([^"]*)">|(<\/span>)|([^<]+)/g)) {
    if (open !== undefined) runs.push({ open });
    else if (close) runs.push(null);
    else runs.push(text.replace(/&(amp|lt|gt|quot|#x27|#39);/g, (_, name) => ENTITIES[name]));
  }
  return runs;
}

// {id, text, language} in; {id, runs} out, runs null when the block stays plain.
self.onmessage = ({ data: { id, text, language } }) => {
  const { hljs } = self;
  let html = null;
  try {
    if (language && hljs.getLanguage(language)) html = hljs.highlight(language, text, true).value;
    else if (!language) {
      const guess = hljs.highlightAuto(text);
      if (guess.relevance >= MIN_RELEVANCE) html = guess.value;
    }
  } catch (error) {
    console.error(error);
  }
  self.postMessage({ id, runs: html === null ? null : runsOf(html) });
};
self.postMessage({ ready: true });
