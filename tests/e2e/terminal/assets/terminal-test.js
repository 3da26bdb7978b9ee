// Drives the Files terminal and an agent's answer of the real front end and
// writes what it sees as console lines "E2E <json>" for the window test.
// The first checks drive the drawing modules on their own: the SGR reader, the
// terminal output's bounds, code highlighting, markdown drawn as it streams.
import { createSgrReader } from "./sgr.js";
import { createTerminalOutput } from "./term_output.js";
import { markdownStream, renderMarkdown, whenDrawn } from "./markdown.js";
import { createTranscript } from "./transcript.js";
import { assistantFeed } from "./assistant_feed.js";
import { $, $$, drawnRows, frame, lexed, onPage, output, outputText, press, report, runCommand, runTurn, step, until, viewOf } from "./e2e-page.js";

// The reader's pieces as text: "[style]text" runs, "<CR>" for a carriage return.
function readAll(chunks) {
  const reader = createSgrReader();
  const pieces = chunks.flatMap((chunk) => reader.read(chunk));
  return pieces.map((p) => {
    if (p.cr) return "<CR>";
    const s = p.style;
    const marks = [s.fg !== null ? `fg=${s.fg}` : "", s.bg !== null ? `bg=${s.bg}` : "", s.bold ? "bold" : "", s.italic ? "italic" : "",
      s.underline ? "underline" : "", s.inverse ? "inverse" : ""].filter(Boolean);
    return `${marks.length ? `[${marks.join(",")}]` : ""}${p.text}`;
  }).join("|");
}

// The text nodes under `node`, in order.
function textPieces(node) {
  const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
  const pieces = [];
  for (let piece = walker.nextNode(); piece; piece = walker.nextNode()) pieces.push(piece.data);
  return pieces;
}

function chunksOf(text, size) {
  const chunks = [];
  for (let at = 0; at < text.length; at += size) chunks.push(text.slice(at, at + size));
  return chunks;
}

// An answer of `blocks` paragraphs, headings and code blocks, ~100 characters each.
function longAnswer(blocks) {
  const kinds = [(i) => `## Part ${i}\n\n`, (i) => `Some **bold** words and \`code\` in paragraph ${i}, ${"more ".repeat(12)}\n\n`,
    (i) => `\`\`\`js\nconst value${i} = ${i};\n\`\`\`\n\n`, (i) => `- item ${i}\n- another item\n\n`];
  return Array.from({ length: blocks }, (_, i) => kinds[i % kinds.length](i)).join("");
}

// What an answer drawn while it streams shows: each part given, then a frame.
async function streamParts(give, answer, parts) {
  const seen = [];
  for (const part of parts) {
    const before = answer()?.textContent ?? "";
    give(part);
    const drawnAtOnce = answer().textContent !== before;
    await frame();
    seen.push({ drawnAtOnce, html: answer().innerHTML });
  }
  return seen;
}

async function run() {
  await step("terminal-bounds", async () => {
    const output = createTerminalOutput({ label: "Bounds" });
    output.node.style.height = "300px";
    return onPage(output.node, async () => {
      const rows = () => output.node.querySelector(".term-lines");
      // The box scrolls (and its rows take their size) once its style sheet has come.
      await until(() => getComputedStyle(output.node).overflowY === "auto", "the terminal's style sheet");
      // 2 MiB without a line break, as a program writes it, then a short line.
      const written = Array.from({ length: 2 * 1024 }, (_, i) => `${String(i).padStart(4, "0")}${"0123456789abcdef".repeat(64)}`.slice(0, 1024)).join("");
      for (const chunk of chunksOf(written, 65536)) output.write(chunk);
      await frame();
      await frame();
      const end = { ...drawnRows(rows()), tailShown: written.endsWith(rows().textContent) };
      // At the top: where the kept text starts, as the person scrolling up finds it.
      output.node.scrollTop = 0;
      await frame();
      await frame();
      // (1,100 characters hold a block's number: the text repeats within a block.)
      const top = { ...drawnRows(rows()), keptFrom: written.length - written.indexOf(rows().textContent.slice(0, 1100)) };
      output.write("\nend\n");
      await frame();
      // Back at the end: the line after the long one, on a row of its own.
      output.node.scrollTop = output.node.scrollHeight;
      await frame();
      await frame();
      return { end, top, cutShown: !output.node.querySelector(".term-cut").hidden, last: rows().textContent.split("\n").slice(-2) };
    });
  });

  await step("sgr", async () => {
    const cases = [
      { chunks: ["\x1b[31mM\x1b[m ok"], want: "[fg=1]M| ok" },
      { chunks: ["a\x1b[3", "2mb\x1b", "[0mc"], want: "a|[fg=2]b|c" },
      { chunks: ["\x1b[1;97;41mX\x1b[22;39;49mY"], want: "[fg=15,bg=1,bold]X|Y" },
      { chunks: ["\x1b[38;5;208ma\x1b[48;2;1;2;3mb"], want: "[fg=rgb(255,135,0)]a|[fg=rgb(255,135,0),bg=rgb(1,2,3)]b" },
      { chunks: ["\x1b]0;title\x07t\x1b[?25l\x1b[2J\x1b(Bu\x1b[K"], want: "t|u" },
      { chunks: ["50%\r", "100%\r", "\ndone"], want: "50%|<CR>|100%|\ndone" },
      { chunks: ["\x1b[7mi\x1b[27mj\x07\x08k"], want: "[inverse]i|j|k" },
      // Colon sub-parameters: a colour with an empty colour space id, one without it, a palette colour.
      { chunks: ["\x1b[38:2::255:0:0mr\x1b[38:2:1:2:3mg\x1b[48:5:208mb"], want: "[fg=rgb(255,0,0)]r|[fg=rgb(1,2,3)]g|[fg=rgb(1,2,3),bg=rgb(255,135,0)]b" },
      // An underline style is an underline (none for 0), never italics; the underline's colour is not a colour of the text.
      { chunks: ["\x1b[4:3mu\x1b[4:0mv\x1b[58:2::1:2:3;31mw\x1b[58;5;9;1mx"], want: "[underline]u|v|[fg=1]w|[fg=1,bold]x" },
      // OSC strings of 6 KiB split across chunks, ended by BEL and by an ESC \ whose halves come apart.
      { chunks: chunksOf(`a\x1b]8;;${"x".repeat(6144)}\x07b`, 1000), want: "a|b" },
      { chunks: [`c\x1b]0;${"y".repeat(3000)}`, `${"y".repeat(3144)}\x1b`, "\\d"], want: "c|d" },
      { chunks: chunksOf(`e\x1bP${"z".repeat(6144)}\x1b\\\x1b[32mf`, 999), want: "e|[fg=2]f" },
    ];
    return { mismatches: cases.map((c) => ({ chunks: c.chunks, got: readAll(c.chunks), want: c.want })).filter((c) => c.got !== c.want) };
  });

  // Blocks the highlighter would take minutes over: the page goes on
  // meanwhile, each settles plain within a bound of page time, and the worker
  // that had it is ended rather than left to run.
  await step("highlight-bound", async () => {
    // The C++ grammar's function pattern backtracks over this line, more
    // steeply with each "a<> ": 40 of them take the page's engine 10-30 s.
    const line = "a<> ".repeat(80);
    const ended = new Set();
    let given = null; // the worker the line went to
    const { terminate, postMessage } = Worker.prototype;
    Worker.prototype.terminate = function () {
      ended.add(this);
      return terminate.call(this);
    };
    Worker.prototype.postMessage = function (message, ...rest) {
      if (message?.text === `${line}\n`) given = this;
      return postMessage.call(this, message, ...rest);
    };
    const results = {};
    try {
      for (const [name, fence] of [["named", "```cpp"], ["guessed", "```"]]) {
        const answer = document.createElement("div");
        given = null;
        results[name] = await onPage(answer, async () => {
          const drawn = performance.now();
          renderMarkdown(answer, `${fence}\n${line}\n\`\`\``, () => {});
          const pre = answer.querySelector("pre");
          const ranBefore = await new Promise((resolve) => {
            const channel = new MessageChannel();
            channel.port1.onmessage = () => resolve(!pre.dataset.highlight);
            channel.port2.postMessage(0);
          });
          await until(() => pre.dataset.highlight, "the block's highlighting to end");
          return { state: pre.dataset.highlight, settledMs: Math.round(performance.now() - drawn), ranBefore,
            workerEnded: given !== null && ended.has(given), textKept: pre.textContent === `${line}\n`,
            spans: pre.querySelectorAll("span:not(.code-lines)").length };
        });
      }
    } finally {
      Object.assign(Worker.prototype, { terminate, postMessage });
    }
    // The highlighter still works for the next block.
    const after = document.createElement("div");
    results.next = await onPage(after, async () => {
      renderMarkdown(after, "```js\nconst answer = 42;\n```", () => {});
      const pre = after.querySelector("pre");
      await until(() => pre.dataset.highlight, "the next block's highlighting");
      return { state: pre.dataset.highlight, keywords: [...pre.querySelectorAll(".hljs-keyword")].map((node) => node.textContent) };
    });
    return results;
  });

  // The conversation's answer drawn as markdown while it streams.
  await step("markdown-streams", async () => {
    const transcript = createTranscript({ openLink() {}, openFile() {}, onApprove() {}, onKeepPlanning() {} });
    return onPage(transcript.node, async () => {
      transcript.apply({ type: "user.message", text: "Explain" });
      const answer = () => transcript.node.querySelector(".tr-answer");
      // Its blocks, kept in runs.
      const blocksOf = () => [...answer().querySelectorAll(".md-run > *")];
      const give = (text) => transcript.apply({ type: "message.delta", message_id: "m1", text });
      const parts = ["## Tit", "le\n\nSome **bo", "ld** words\n\n```js\nconst a", " = 1;\n", "```\n\nAfter the code"];
      const seen = await streamParts(give, answer, parts);
      const heading = answer().querySelector("h2");
      const code = answer().querySelector("pre");
      await until(() => code.dataset.highlight, "the finished code block's highlighting");
      const blocks = blocksOf();
      const height = answer().getBoundingClientRect().height;
      transcript.apply({ type: "message", message_id: "m1", text: parts.join("") });
      await frame();
      const whole = longAnswer(200);
      const long = createTranscript({ openLink() {}, openFile() {}, onApprove() {}, onKeepPlanning() {} });
      const longLexed = await onPage(long.node, () => lexed(async () => {
        for (const part of chunksOf(whole, 100)) {
          long.apply({ type: "message.delta", message_id: "m2", text: part });
          await frame();
        }
      }));
      return {
        drawnAtOnce: seen.some((s) => s.drawnAtOnce),
        firstHeading: seen[0].html,
        shown: { heading: heading?.textContent, strong: answer().querySelector("strong")?.textContent, code: code?.textContent,
          last: blocksOf().at(-1)?.textContent, raw: /##|\*\*|```/.test(answer().textContent) },
        headingKept: answer().querySelector("h2") === heading && answer().querySelector("pre") === code,
        blocksKept: blocks.slice(0, -1).every((block) => block.isConnected),
        heightKept: answer().getBoundingClientRect().height === height,
        highlighted: code.dataset.highlight,
        lexedPerChar: longLexed / whole.length,
      };
    });
  });

  // Drawing work stays bounded: an open code block takes only its new lines,
  // a flood of parts is drawn over the frames after it, and long lines of
  // code are laid out in pieces.
  await step("markdown-bounded", async () => {
    const stream = (node) => markdownStream(node, () => {});
    const codeOf = (node) => node.querySelector("pre code");
    const fenced = `Before\n\n\`\`\`js\n${Array.from({ length: 2000 }, (_, i) => `\tconst line${i} = "${"x".repeat(30)}";\n`).join("")}\n\n`;
    const fenceText = `${fenced}\`\`\`\n\nAfter`;
    const reference = document.createElement("div");
    renderMarkdown(reference, fenceText, () => {});
    const answer = document.createElement("div");
    const fence = await onPage(answer, async () => {
      const markdown = stream(answer);
      let code = null;
      let kept = true;
      const lexedChars = await lexed(async () => {
        for (const part of chunksOf(fenced, 100)) {
          markdown.append(part);
          await frame();
          code ||= codeOf(answer);
          kept &&= !code || codeOf(answer) === code;
        }
      });
      const openText = codeOf(answer).textContent;
      markdown.append("```\n\nAft");
      await frame();
      markdown.append("er");
      await frame();
      return { lexedPerChar: lexedChars / fenced.length, kept: kept && codeOf(answer) === code, openText,
        text: answer.textContent, longestPiece: Math.max(...textPieces(code).map((piece) => piece.length)),
        highlighted: await until(() => code.closest("pre").dataset.highlight, "the closed block's highlighting"),
        // A group of lines drawn as a block of its own must end where a line does.
        groupsCutLines: [...code.querySelectorAll(".code-lines")].slice(0, -1).filter((group) => !group.textContent.endsWith("\n")).length };
    });
    // The same text without its closing fence, as drawn at once.
    const open = document.createElement("div");
    renderMarkdown(open, fenced, () => {});

    const flood = longAnswer(2000);
    const whole = document.createElement("div");
    renderMarkdown(whole, flood, () => {});
    const flooded = document.createElement("div");
    const floods = await onPage(flooded, async () => {
      const markdown = stream(flooded);
      for (const part of chunksOf(flood, 100)) markdown.append(part);
      const firstFrame = await lexed(frame);
      await until(() => flooded.textContent === whole.textContent, "the flooded answer drawn whole");
      await whenDrawn();
      return { firstFrameLexed: firstFrame, blocks: flooded.querySelectorAll(".md-run > *").length === whole.querySelectorAll(".md-run > *").length };
    });

    // A line of 40,000 characters, an emoji on each piece's edge.
    const line = "ab😀".repeat(10_000);
    const long = document.createElement("div");
    renderMarkdown(long, `\`\`\`\n${line}\n\`\`\``, () => {});
    const pieces = textPieces(codeOf(long));
    return {
      fence: { ...fence, sameAsDrawnAtOnce: fence.text === reference.textContent, openSameAsDrawnAtOnce: fence.openText === codeOf(open).textContent },
      flood: { ...floods, chars: flood.length },
      longLine: { kept: pieces.join("") === `${line}\n`, longestPiece: Math.max(...pieces.map((piece) => piece.length)),
        pairsCut: pieces.filter((piece) => /^[\udc00-\udfff]/.test(piece)).length },
    };
  });

  // The assistant feed: the same, with parts as its events name them.
  await step("feed-streams", async () => {
    const feed = assistantFeed({ invoke: async () => {}, status() {}, errorText: String });
    return onPage(feed.node, async () => {
      const answer = () => feed.node.querySelector(".as-text");
      const give = (text) => feed.add({ kind: "message_delta", message_id: "f1", text });
      give("# Fe");
      await frame();
      const seen = await streamParts(give, answer, ["ed\n\nA *word*", " more\n\n- one\n- two"]);
      const whole = `\n\n${longAnswer(200)}`;
      const before = answer().querySelector("h1");
      const lexedChars = await lexed(async () => {
        for (const part of chunksOf(whole, 100)) {
          give(part);
          await frame();
        }
      });
      return {
        drawnAtOnce: seen.some((s) => s.drawnAtOnce),
        heading: answer().querySelector("h1")?.textContent,
        headingKept: answer().querySelector("h1") === before,
        emphasis: answer().querySelector("em")?.textContent,
        items: [...answer().querySelectorAll("li")].slice(0, 3).map((item) => item.textContent),
        lexedPerChar: lexedChars / whole.length,
      };
    });
  });

  viewOf("files").click();
  await until(() => ($(".ws-folder-name")?.textContent || "").endsWith("work"), "the work folder");

  await step("colours", async () => {
    await runCommand(String.raw`printf '\033[31mred\033[0m plain \033[1;32mbold green\033[0m\n'`);
    const red = $$(".term-lines span", output()).find((span) => span.textContent === "red");
    const plain = $$(".term-lines span", output()).find((span) => span.textContent.startsWith(" plain"));
    return {
      text: outputText(),
      redColour: red ? getComputedStyle(red).color : null,
      plainColour: plain ? getComputedStyle(plain).color : null,
      greenBold: $$(".term-lines span", output()).some((span) => span.textContent === "bold green" && Number(getComputedStyle(span).fontWeight) >= 700),
    };
  });

  await step("follows", async () => {
    await runCommand("seq 1 200");
    const box = output().getBoundingClientRect();
    const lines = $(".term-lines", output());
    const end = lines.lastElementChild.getBoundingClientRect();
    return {
      overflows: output().scrollHeight > output().clientHeight,
      atEnd: output().scrollTop + output().clientHeight >= output().scrollHeight - 4,
      exitLineShown: end.bottom <= box.bottom + 1 && end.bottom > box.top,
      tail: outputText().slice(-22),
    };
  });

  await step("scrolled-up", async () => {
    const field = $(".ws-command");
    field.value = "for i in $(seq 1 80); do echo line $i; sleep 0.03; done";
    press(field, "Enter");
    await until(() => output().scrollHeight > output().clientHeight * 1.5, "output taller than its box");
    output().scrollTop = 0;
    const stop = $$(".ws-terminal button").find((button) => button.textContent === "Stop");
    await until(() => stop.disabled, "the end of the slow command");
    await frame();
    await frame();
    const top = output().scrollTop;
    // Back at the end, its last lines show.
    output().scrollTop = output().scrollHeight;
    await frame();
    await frame();
    return { top, tail: outputText().slice(-22) };
  });

  await step("bounded", async () => {
    await runCommand("seq 1 8000");
    const last = outputText().split("\n").slice(-3);
    const atEnd = output().scrollTop + output().clientHeight >= output().scrollHeight - 4;
    output().scrollTop = 0;
    await frame();
    await frame();
    const cut = $(".term-cut", output());
    return { first: outputText().split("\n")[0], last, cutShown: !cut.hidden, cutText: cut.textContent, atEnd };
  });

  await step("highlight", async () => {
    viewOf("home").click();
    await runTurn({ agent: "codex", prompt: "Show me code" });
    const blocks = await until(() => {
      const found = $$(".cv .tr-answer .md-code code");
      return found.length === 2 && found[0].classList.contains("hljs") && found;
    }, "the highlighted block");
    // The theme's style sheet loads after the first block is highlighted.
    const keyword = await until(() => $(".hljs-keyword", blocks[0]), "a keyword");
    await until(() => getComputedStyle(keyword).color !== getComputedStyle(blocks[0]).color, "the theme's colours");
    const colour = (selector) => {
      const span = $(selector, blocks[0]);
      return span ? getComputedStyle(span).color : null;
    };
    return {
      keywords: $$(".hljs-keyword", blocks[0]).map((node) => node.textContent),
      strings: $$(".hljs-string", blocks[0]).map((node) => node.textContent),
      keywordColour: colour(".hljs-keyword"),
      plainColour: getComputedStyle(blocks[0]).color,
      text: blocks[0].textContent,
      second: blocks[1].textContent,
      inserted: $$(".cv .tr-answer img, .cv .tr-answer script, .cv .tr-answer [onerror]").length,
      pwned: window.__pwned ?? null,
    };
  });

  report({ check: "terminal-done" });
}

run();
