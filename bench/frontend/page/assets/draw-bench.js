// The front end's drawing, measured in the real web view:
// - a 200 KB answer streamed in 2,000 parts through the conversation's own
//   transcript (markdown drawn as it streams), each part in a task of its own
//   as events arrive, against the same parts appended to a plain text node
//   and followed the same way: the time from the first part until the frame
//   after the last one is drawn, and the longest stretch the page could not
//   answer a click;
// - a 40 KB code block of one token (no language, and a named one): the
//   longest task on the page from its drawing until its highlighting ended;
// - answers of 35, 140 and 560 KB of one block kind each (paragraphs, a bullet
//   list, a numbered list, nested lists, a table, a quote, a code block),
//   streamed in 100-character parts and ended by the whole text, as the
//   conversation gets them, against the same parts as plain text: the time
//   until the page's deferred drawing has finished, and the longest task;
//   each drawing KIND_RUNS times, the medians with every run's figures. The
//   web view measures its memory every 5 minutes on the page's thread (50-230
//   ms, longer as its memory grows): in a single run it lands in either
//   drawing at random, and decided a cell's longest task on its own.
import { createTranscript } from "./transcript.js";
import { renderMarkdown, whenDrawn } from "./markdown.js";

const PARTS = 2000;
const ANSWER_BYTES = 200_000;
const RUNS = 5;
const HIGHLIGHT_RUNS = 3;
const report = (record) => console.log("E2E " + JSON.stringify(record));
const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Runs `work` as the next task (MessageChannel: no timer clamping).
const channel = new MessageChannel();
const queue = [];
channel.port1.onmessage = () => queue.shift()();
const nextTask = (work) => {
  queue.push(work);
  channel.port2.postMessage(0);
};

// An answer as agents write them: headings, paragraphs, lists, code blocks.
function answerText() {
  const blocks = [
    (i) => `## Step ${i}\n\n`,
    (i) => `This part explains **change ${i}** and why \`module_${i}\` needs it; the rest of the paragraph goes on ` +
      `for a while, as answers do, with a [link](https://example.com/${i}) and some *emphasis* in it.\n\n`,
    (i) => `\`\`\`cpp\nint value_${i}(int x) {\n  return x * ${i} + 1;  // the ${i}th value\n}\n\`\`\`\n\n`,
    (i) => `- first point of ${i}\n- second point, a little longer than the first\n- third\n\n`,
  ];
  let text = "";
  for (let i = 0; text.length < ANSWER_BYTES; ++i) text += blocks[i % blocks.length](i);
  return text.slice(0, ANSWER_BYTES);
}

const parts = (() => {
  const text = answerText();
  const size = Math.ceil(text.length / PARTS);
  return Array.from({ length: PARTS }, (_, i) => text.slice(i * size, (i + 1) * size));
})();

function scrollerIn(root) {
  root.replaceChildren();
  const scroller = document.createElement("div");
  scroller.className = "cv-scroll";
  scroller.style.cssText = "height:600px;overflow:auto";
  root.append(scroller);
  return scroller;
}

// The conversation's transcript, as the conversation view drives it.
function transcriptDrawer(scroller) {
  const transcript = createTranscript({ openLink() {}, openFile() {}, onApprove() {}, onKeepPlanning() {} });
  scroller.append(transcript.node);
  transcript.attach(scroller);
  transcript.apply({ type: "user.message", text: "Write a long answer" });
  return (text) => transcript.apply({ type: "message.delta", message_id: "m1", text });
}

// The same parts as plain text, following the end once a frame.
function plainDrawer(scroller) {
  const text = document.createTextNode("");
  const box = document.createElement("div");
  box.style.whiteSpace = "pre-wrap";
  box.append(text);
  scroller.append(box);
  let scheduled = false;
  return (part) => {
    text.appendData(part);
    if (scheduled) return;
    scheduled = true;
    requestAnimationFrame(() => {
      scheduled = false;
      scroller.scrollTop = scroller.scrollHeight;
    });
  };
}

// Time spent in frame callbacks (the drawing's own script), and frames seen.
const frames = { count: 0, scriptMs: 0, longestMs: 0 };
const requestFrame = window.requestAnimationFrame.bind(window);
window.requestAnimationFrame = (callback) => requestFrame((time) => {
  const start = performance.now();
  callback(time);
  const spent = performance.now() - start;
  frames.scriptMs += spent;
  frames.longestMs = Math.max(frames.longestMs, spent);
});

async function streamRun(makeDrawer) {
  const scroller = scrollerIn(document.getElementById("root"));
  const draw = makeDrawer(scroller);
  await frame();
  let frameCount = 0;
  let counting = true;
  const countFrames = () => {
    ++frameCount;
    if (counting) requestFrame(countFrames);
  };
  requestFrame(countFrames);
  Object.assign(frames, { scriptMs: 0, longestMs: 0 });
  let longest = 0;
  let last = performance.now();
  const start = last;
  await new Promise((resolve) => {
    let i = 0;
    const step = () => {
      const now = performance.now();
      longest = Math.max(longest, now - last);
      last = now;
      draw(parts[i]);
      if (++i < PARTS) nextTask(step);
      else resolve();
    };
    nextTask(step);
  });
  // Drawing that did not fit in the frames during the flood goes on after it.
  await whenDrawn();
  await frame();
  await frame();
  const total = performance.now() - start;
  counting = false;
  // Following is checked once the code blocks' colours (which change their size) have come.
  while ([...scroller.querySelectorAll("pre")].some((pre) => !pre.dataset.highlight)) await frame();
  await frame();
  await frame();
  return { total, longest, frames: frameCount, frameScriptMs: frames.scriptMs, frameScriptLongestMs: frames.longestMs,
    atBottom: scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 2 };
}

// The longest task of a page doing nothing for `ms`: what the machine itself adds.
async function idleRun(ms) {
  let longest = 0;
  let last = performance.now();
  const end = last + ms;
  await new Promise((resolve) => {
    const tick = () => {
      const now = performance.now();
      longest = Math.max(longest, now - last);
      last = now;
      if (now >= end) resolve();
      else nextTask(tick);
    };
    nextTask(tick);
  });
  return longest;
}

// The longest task from drawing a code block until its highlighting ended.
async function highlightRun(fence) {
  const root = document.getElementById("root");
  root.replaceChildren();
  const answer = document.createElement("div");
  root.append(answer);
  await frame();
  const drawStart = performance.now();
  renderMarkdown(answer, fence, () => {});
  const drawMs = performance.now() - drawStart;
  const pre = answer.querySelector("pre");
  let longest = 0;
  let last = performance.now();
  const start = last;
  await new Promise((resolve) => {
    const tick = () => {
      const now = performance.now();
      longest = Math.max(longest, now - last);
      last = now;
      if (pre.dataset.highlight) resolve();
      else nextTask(tick);
    };
    nextTask(tick);
  });
  await frame();
  longest = Math.max(longest, performance.now() - last);
  return { draw_ms: drawMs, longest_task_ms: longest, highlight_ms: performance.now() - start, state: pre.dataset.highlight };
}

// Ordinary code of `size` characters: many tokens, each a span once highlighted.
function jsCode(size) {
  let code = "";
  for (let i = 0; code.length < size; ++i)
    code += `function step${i}(items, limit = ${i}) {\n  const kept = items.filter((item) => item.size < limit && item.name !== "skip");\n  return kept.map((item) => ({ ...item, seen: true })); // ${i}\n}\n`;
  return code.slice(0, size);
}

// Answers of one block kind, about 100 characters a unit. The long kinds are
// one paragraph each: in a quote, alone, and in a list item.
const KINDS = {
  paragraphs: (i) => `Paragraph ${i} says why **change ${i}** matters and what \`module_${i}\` does, with a [link](https://example.com/${i}).\n\n`,
  bullet_list: (i) => `- item ${i}: the change to \`module_${i}\` keeps **every** caller working as it did before\n`,
  numbered_list: (i) => `${i + 1}. step ${i}: build \`target_${i}\`, then run its tests and read what they *say*\n`,
  nested_lists: (i) => (i % 3 === 0 ? `- part ${i}: what changes in this part\n` : `  - detail ${i} of the part above, with \`code_${i}\` in it\n`),
  table: (i) => (i === 0 ? "| # | name | value | note |\n|---|---|---:|---|\n" : `| ${i} | name_${i} | ${i * 7} | a note about row ${i} of the table |\n`),
  quote: (i) => (i % 5 === 4 ? ">\n" : `> line ${i} of the quote, with *emphasis* and \`code\`, as people quote logs\n`),
  code_fence: (i) => (i === 0 ? "```js\n" : `const value${i} = compute(${i}, "a string of some length"); // line ${i}\n`),
  long_quote: (i) => `> line ${i} of the quote, with *emphasis* and \`code\`, as people quote logs\n`,
  long_paragraph: (i) => `line ${i} of one paragraph says why **change ${i}** matters, with \`code_${i}\` and a [link](https://example.com/${i})\n`,
  long_item: (i) => (i === 0 ? "- the first line of one long item, with **bold** and `code`\n" :
    `  line ${i} of the same item, with *emphasis*, \`code_${i}\` and a [link](https://example.com/${i})\n`),
};
const KIND_SIZES = [35_000, 140_000, 560_000];
const KIND_PART = 100;
const KIND_RUNS = 3;

// Every kind above in turn, each a block of about MIXED_BLOCK characters ending with its line.
const MIXED_BLOCK = 10_000;
function mixedText(size) {
  const kinds = Object.keys(KINDS);
  let text = "";
  for (let k = 0; text.length < size; ++k) {
    const kind = kinds[k % kinds.length];
    let block = "";
    for (let i = 0; block.length < MIXED_BLOCK; ++i) block += KINDS[kind](i);
    text += block + (kind === "code_fence" ? "```\n\n" : "\n");
  }
  return text.slice(0, size);
}

function kindText(kind, size) {
  if (kind === "mixed") return mixedText(size);
  let text = "";
  for (let i = 0; text.length < size; ++i) text += KINDS[kind](i);
  return text.slice(0, size);
}

// The transcript as the conversation drives it, ended by the whole text.
function transcriptKind(scroller) {
  const transcript = createTranscript({ openLink() {}, openFile() {}, onApprove() {}, onKeepPlanning() {} });
  scroller.append(transcript.node);
  transcript.attach(scroller);
  transcript.apply({ type: "user.message", text: "Write a long answer" });
  return {
    part: (text) => transcript.apply({ type: "message.delta", message_id: "m1", text }),
    end: (text) => transcript.apply({ type: "message", message_id: "m1", text }),
  };
}

function plainKind(scroller) {
  return { part: plainDrawer(scroller), end() {} };
}

// One streamed answer: the time from its first part until its drawing has
// finished (and a frame has shown it), and the longest task meanwhile.
async function kindRun(makeDrawer, text) {
  const scroller = scrollerIn(document.getElementById("root"));
  const drawer = makeDrawer(scroller);
  await frame();
  Object.assign(frames, { scriptMs: 0, longestMs: 0 });
  let longest = 0;
  let last = performance.now();
  const start = last;
  const tick = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
  };
  await new Promise((resolve) => {
    let at = 0;
    const step = () => {
      tick();
      drawer.part(text.slice(at, at + KIND_PART));
      at += KIND_PART;
      if (at < text.length) nextTask(step);
      else resolve();
    };
    nextTask(step);
  });
  drawer.end(text);
  // The page's tasks are timed until its deferred drawing has finished.
  let drawn = false;
  whenDrawn().then(() => (drawn = true));
  await new Promise((resolve) => {
    const ticker = () => {
      tick();
      if (drawn) resolve();
      else nextTask(ticker);
    };
    nextTask(ticker);
  });
  await frame();
  tick();
  return { total: performance.now() - start, longest, frameScript: frames.scriptMs, frameScriptLongest: frames.longestMs };
}

let kindReports = 0;
async function kindFigures() {
  const figures = {};
  for (const kind of [...Object.keys(KINDS), "mixed"]) {
    for (const size of KIND_SIZES) {
      const text = kindText(kind, size);
      const markdown = [];
      const plain = [];
      // In turn, so that both drawings meet the same machine; the memory
      // measurement lands in at most one run of a cell.
      for (let i = 0; i < KIND_RUNS; ++i) {
        markdown.push(await kindRun(transcriptKind, text));
        plain.push(await kindRun(plainKind, text));
      }
      const markdownMs = median(markdown.map((r) => r.total));
      const plainMs = median(plain.map((r) => r.total));
      const name = `${kind}_${size / 1000}kb`;
      figures[name] = {
        markdown_ms: Math.round(markdownMs),
        plain_ms: Math.round(plainMs),
        ratio: Math.round((markdownMs / plainMs) * 100) / 100,
        markdown_longest_task_ms: Math.round(median(markdown.map((r) => r.longest))),
        plain_longest_task_ms: Math.round(median(plain.map((r) => r.longest))),
        markdown_frame_script_ms: Math.round(median(markdown.map((r) => r.frameScript))),
        markdown_frame_script_longest_ms: Math.round(Math.max(...markdown.map((r) => r.frameScriptLongest))),
        markdown_runs_ms: markdown.map((r) => Math.round(r.total)),
        plain_runs_ms: plain.map((r) => Math.round(r.total)),
        markdown_runs_longest_task_ms: markdown.map((r) => Math.round(r.longest)),
        plain_runs_longest_task_ms: plain.map((r) => Math.round(r.longest)),
      };
      // Each as it comes: the whole run takes a while.
      report({ kind: name, seq: ++kindReports, ...figures[name] });
    }
  }
  return figures;
}

(async () => {
  const markdown = [];
  const plain = [];
  // Alternated, so that both meet the same machine.
  for (let i = 0; i < RUNS; ++i) {
    markdown.push(await streamRun(transcriptDrawer));
    plain.push(await streamRun(plainDrawer));
  }
  let seed = 7;
  const hex = Array.from({ length: 40_000 }, () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) >> 16 & 15).toString(16)).join("");
  const fences = {
    hex_no_language: `\`\`\`\n${hex}\n\`\`\``,
    a_no_language: `\`\`\`\n${"a".repeat(40_000)}\n\`\`\``,
    js_string: `\`\`\`js\n"${"a".repeat(40_000)}"\n\`\`\``,
    js_code: `\`\`\`js\n${jsCode(40_000)}\n\`\`\``,
  };
  const highlight = { idle_longest_task_ms: await idleRun(2000) };
  for (const [name, fence] of Object.entries(fences)) {
    const runs = [];
    for (let i = 0; i < HIGHLIGHT_RUNS; ++i) runs.push(await highlightRun(fence));
    highlight[name] = { longest_task_ms: Math.max(...runs.map((r) => r.longest_task_ms)), runs };
  }
  const kinds = await kindFigures();
  const markdownMs = median(markdown.map((r) => r.total));
  const plainMs = median(plain.map((r) => r.total));
  report({
    bench: "frontend-drawing",
    stream: {
      answer_bytes: ANSWER_BYTES,
      parts: PARTS,
      markdown_median_ms: markdownMs,
      plain_median_ms: plainMs,
      ratio: markdownMs / plainMs,
      markdown_runs_ms: markdown.map((r) => Math.round(r.total)),
      plain_runs_ms: plain.map((r) => Math.round(r.total)),
      markdown_longest_task_ms: Math.max(...markdown.map((r) => r.longest)),
      plain_longest_task_ms: Math.max(...plain.map((r) => r.longest)),
      markdown_frames: markdown.map((r) => r.frames),
      plain_frames: plain.map((r) => r.frames),
      markdown_frame_script_ms: markdown.map((r) => Math.round(r.frameScriptMs)),
      markdown_frame_script_longest_ms: Math.max(...markdown.map((r) => r.frameScriptLongestMs)),
      markdown_followed_to_bottom: markdown.map((r) => r.atBottom),
      plain_followed_to_bottom: plain.map((r) => r.atBottom),
    },
    highlight_40kb: highlight,
    kinds,
  });
})();
