// Drives the front end's drawing of large output in the real window and
// writes what it sees as console lines "E2E <json>" for the window test:
// answers of every block kind drawn as they stream, and the Files view shown
// after its terminal printed a long line.
import { markdownStream, renderMarkdown, whenDrawn } from "./markdown.js";
import DOMPurify from "./vendor/purify.js";
import { $, $$, drawnRows, frame, lexed, onPage, output, outputText, progress, report, runCommand, runTurn, step, until, viewOf } from "./e2e-page.js";

// F8 from the window test: the page goes on.
let f8 = 0;
document.addEventListener("keydown", (event) => event.key === "F8" && f8++, true);

// Reports `name` once the window shows what is there, and goes on at the window test's F8 (after its screenshot).
async function shot(name) {
  const seen = f8;
  await frame();
  await frame();
  report({ check: name });
  await until(() => f8 > seen, `F8 after the screenshot ${name}`);
}

async function run() {
  // Every block kind drawn as it streams, in parts of several sizes: what
  // shows at the end is what the page draws of the whole text at once, and,
  // with a long table's parts joined again, what marked draws of it; a long
  // block parses each character a bounded number of times.
  await step("markdown-kinds", async () => {
    const repeat = (n, line) => Array.from({ length: n }, (_, i) => line(i)).join("");
    const answers = {
      list: "Intro\n\n- one\n- two **bold**\n- three `code`\n\nAfter.\n",
      nested: "- a\n  - a1\n  - a2\n- b\n  - b1\n    - b11\n- c\n\nDone\n",
      fromThree: "3. three\n4. four\n5. five\n\ntext",
      looseLate: "- a\n- b\n- c\n\n- d\n- e\n",
      looseInside: "- a\n- b\n\n  more b\n- c\n",
      lazyItem: "- a\nlazy line\n- b\n",
      otherBullet: "- a\n- b\n* c\n* d\n",
      ruleAfter: "- a\n- b\n- - -\nx\n",
      codeInList: "1. step\n\n   ```sh\n   make\n   ```\n2. next\n3. last\n",
      table: "| a | b |\n|---|:-:|\n| 1 | 2 |\n| 3 | 4 |\n| 5 |\n\nAfter table\n",
      tableThenList: "| a |\n|---|\n| 1 |\n- item\n- item2\n",
      quote: "> line one\n> line two\n>\n> para two\n\nafter\n",
      quoteWithList: "> Notes:\n>\n> - one\n> - two\n>   - nested\n> - three\n\nafter\n",
      lazyQuote: "> a quote\nlazy continuation\n> more\n\nout\n",
      quoteCode: "> ```js\n> let a = 1;\n> ```\n> text\n",
      quoteInQuote: "> outer\n> > inner\n> > inner2\n> back\n",
      references: "See [x][1].\n\n- [y][1]\n\n[1]: https://example.com\n",
      carriageReturns: "- a\r\n- b\r\n\r\n| a |\r\n|---|\r\n| 1 |\r\n",
      unfinished: "- a\n- b\n\n| x |\n|---|\n| 1",
      setext: "Title\n=====\n\nSub title\nover two lines\n---\n\nplain\n\n   Indented\n   ===\ntext - not a rule\n-\n\n- item\n---\n",
      // Markup that the sanitiser cleans, and closing tags that try to end what it parses into.
      markup: 'Some <b onclick="window.__drawn = 1">bold</b> text.\n\n<div>a block</div></div></body><a href="javascript:window.__drawn = 2">a link</a>\n\nAfter it.\n',
    };
    // Long blocks of each kind, 20 KB.
    const long = {
      bullets: repeat(300, (i) => `- item ${i}: the change keeps **every** caller working\n`).slice(0, 20_000),
      numbers: repeat(300, (i) => `${i + 1}. step ${i}: build \`target_${i}\` and run its tests\n`).slice(0, 20_000),
      nestedLists: repeat(400, (i) => (i % 3 ? `  - detail ${i} of the part above\n` : `- part ${i}\n`)).slice(0, 20_000),
      rows: `| # | name | note |\n|---|---|---|\n${repeat(500, (i) => `| ${i} | name_${i} | a note about row ${i} |\n`)}`.slice(0, 20_000),
      quoted: repeat(400, (i) => (i % 5 === 4 ? ">\n" : `> line ${i} of the quote, with *emphasis*\n`)).slice(0, 20_000),
      quotedList: repeat(250, (i) => `> ${i % 90 ? "" : "Items:\n>\n> "}${i + 1}. item ${i} in a quote\n`),
      looseLong: `${repeat(250, (i) => `- item ${i}\n`)}\n- the last, after a blank line\n`,
      paragraphs: repeat(300, (i) => `Paragraph ${i} says why **change ${i}** matters.\n\n| a |\n|---|\n${i % 50 ? "" : repeat(120, (r) => `| ${r} |\n`)}\n`).slice(0, 20_000),
    };
    // One long paragraph each, in a quote, alone and in a list item, with code
    // spans, emphasis and links that go over line ends; then what ends them.
    const spans = (i) => `\`code ${i}\nacross\` and *emphasis ${i}\nacross* and [a link\nacross](https://example.com/${i})`;
    const paragraphs = {
      quotedParagraph: `${repeat(150, (i) => `> line ${i} of the quote, ${i % 10 ? "with *emphasis*" : spans(i).replace(/\n/g, "\n> ")}\n`)}\nafter\n`,
      longParagraph: `${repeat(150, (i) => `line ${i} of one paragraph, ${i % 10 ? "with **strong** text" : spans(i)}\n`)}- a list after it\n`,
      markupParagraph: `${repeat(120, (i) => `line ${i} of one paragraph with <b onclick="window.__drawn = 3">markup</b></div> in it\n`)}\nafter\n`,
      itemParagraph: `- the item's first line\n${repeat(60, (i) => `  line ${i} of the item, ${i % 10 ? "with `code` and as many words as a line of an answer has, or a few more than that" : spans(i).replace(/\n/g, "\n  ")}\n`)}- the next item\n`,
    };
    // Markup as marked draws it, without what the page adds to code blocks.
    const plainCode = (root) => {
      for (const box of root.querySelectorAll(".md-code")) box.replaceWith(box.querySelector("pre"));
      for (const code of root.querySelectorAll("pre code")) code.textContent = code.textContent;
      // Highlighting, which comes later, is not marked's.
      for (const node of root.querySelectorAll("pre, pre code")) {
        node.removeAttribute("data-highlight");
        node.removeAttribute("class");
      }
      return root.innerHTML;
    };
    // Markup without the page's layout of a long table's parts (their widths).
    const unstyled = (root) => {
      for (const node of root.querySelectorAll("[style]")) node.removeAttribute("style");
      for (const columns of root.querySelectorAll("colgroup")) columns.remove();
      return plainCode(root);
    };
    // A long table's, list's or paragraph's parts joined again, blocks out of their runs.
    const joined = (html) => {
      const root = document.createElement("div");
      root.innerHTML = html;
      for (const run of root.querySelectorAll(".md-run")) run.replaceWith(...run.childNodes);
      // A long paragraph's parts joined again into one (a tight item's text into its item).
      for (const long of root.querySelectorAll(".md-para")) {
        const parts = [...long.children].flatMap((part) => [...part.childNodes]);
        if (long.classList.contains("md-bare")) long.replaceWith(...parts);
        else {
          const paragraph = document.createElement("p");
          paragraph.append(...parts);
          long.replaceWith(paragraph);
        }
      }
      for (const part of root.querySelectorAll(".md-list-more")) {
        part.previousSibling.append(...[...part.childNodes].slice(1));
        part.remove();
      }
      for (const box of root.querySelectorAll(".md-table-more")) {
        let first = box.previousSibling;
        while (first.nodeName !== "TABLE") first = first.previousSibling;
        first.tBodies[0].append(...box.querySelector("tbody").childNodes);
        box.remove();
      }
      return root.innerHTML;
    };
    const whole = (text) => {
      const box = document.createElement("div");
      return onPage(box, async () => {
        renderMarkdown(box, text, () => {});
        await whenDrawn();
        return unstyled(box.cloneNode(true));
      });
    };
    // marked as it comes: without the page's own tokenizer rules.
    const marked = (text) => {
      const box = document.createElement("div");
      const options = { ...globalThis.marked.defaults, tokenizer: new globalThis.marked.Tokenizer() };
      const html = globalThis.marked.parser(globalThis.marked.lexer(text, options), options);
      box.append(DOMPurify.sanitize(html, { RETURN_DOM_FRAGMENT: true }));
      return plainCode(box);
    };
    const streamed = async (text, size, everyFrame) => {
      const box = document.createElement("div");
      return onPage(box, async () => {
        const markdown = markdownStream(box, () => {});
        for (let at = 0; at < text.length; at += size) {
          markdown.append(text.slice(at, at + size));
          if (everyFrame) await frame();
        }
        await whenDrawn();
        markdown.finish(text);
        await whenDrawn();
        return unstyled(box.cloneNode(true));
      });
    };
    // How a long answer's blocks are kept: runs of them, and nothing beside the runs.
    const runsOf = (html) => {
      const root = document.createElement("div");
      root.innerHTML = html;
      const runs = [...root.childNodes].filter((node) => node.classList?.contains("md-run"));
      const blocks = (run) => [...run.childNodes].filter((node) => !node.classList?.contains("md-table-more")).length;
      return { runs: runs.length, outside: root.childNodes.length - runs.length, mostBlocks: Math.max(0, ...runs.map(blocks)) };
    };
    // A long list's parts: how many, the most items one holds, whether their numbers go on.
    const listsOf = (html) => {
      const root = document.createElement("div");
      root.innerHTML = html;
      const lists = [...root.querySelectorAll(".md-run > :is(ul, ol)")];
      const items = lists.map((list) => list.querySelectorAll(":scope > li").length);
      // A numbered list's parts go on from the number before them.
      const starts = lists.map((list) => Number(list.getAttribute("start") || 1));
      const numbered = starts.every((start, i) => lists[i].nodeName !== "OL" || start === 1 + items.slice(0, i).reduce((sum, n) => sum + n, 0));
      return { lists: lists.length, mostItems: Math.max(0, ...items), numbered };
    };
    // A long paragraph's parts: how many, and the most text one holds.
    const partsOf = (html) => {
      const root = document.createElement("div");
      root.innerHTML = html;
      const parts = $$(".md-para > *", root);
      return { parts: parts.length, mostChars: Math.max(0, ...parts.map((part) => part.textContent.length)),
        plain: $$(".md-lines", root).length };
    };
    const differing = [];
    let paragraphRuns = null;
    const listParts = {};
    const lexedPerChar = {};
    const paragraphParts = {};
    // Short answers in parts of every size, a frame after each; long blocks in
    // parts as they come in a flood, and in parts a frame apart (counting the
    // characters lexed meanwhile); long paragraphs in parts a frame apart only.
    const sizes = (name) => (name in answers ? [1, 3, 10, 100] : name in long ? [100, 1000] : [200]);
    for (const [name, text] of Object.entries({ ...answers, ...long, ...paragraphs })) {
      const want = marked(text);
      const drawnWhole = await whole(text);
      if (joined(drawnWhole) !== want) differing.push({ name, size: "whole", want, got: drawnWhole });
      for (const size of sizes(name)) {
        progress(`${name} in parts of ${size}`);
        const framed = !(name in long) || size === 100;
        let got = null;
        const count = await lexed(async () => (got = await streamed(text, size, framed)));
        if (framed && !(name in answers)) lexedPerChar[name] = count / text.length;
        if (got !== drawnWhole) differing.push({ name, size, want: drawnWhole, got });
        if (name === "paragraphs" && size === 100) paragraphRuns = runsOf(got);
        if ((name === "bullets" || name === "numbers") && size === 100) listParts[name] = listsOf(got);
        if (name in paragraphs) paragraphParts[name] = partsOf(got);
      }
    }
    // Block tags written inline in a long paragraph end it where they stand,
    // as in marked's drawing: the text after them stays.
    const blockTags = `${repeat(120, (i) => `line ${i} of one paragraph, then <div>block ${i}</div> and the rest of line ${i}</p> too\n`)}\nafter\n`;
    const textOf = (html) => {
      const root = document.createElement("div");
      root.innerHTML = html;
      return root.textContent.replace(/\s+/g, " ").trim();
    };
    const blockTagTexts = { want: textOf(marked(blockTags)), whole: textOf(await whole(blockTags)),
      streamed: textOf(await streamed(blockTags, 200, true)) };
    return { differing, lexedPerChar, paragraphRuns, listParts, paragraphParts, blockTagTexts };
  });

  // A long table drawn in parts reads as one table: one header row, every
  // row once, the parts' columns where the first part's are, rows as far
  // apart across a seam as inside a part (no gap, no doubled line).
  await step("table-parts", async () => {
    // A number or name (the first three columns) stays on one line, also
    // where it is wider than any in the first part ("1000", "name_1000").
    const lines = (cell) => {
      const range = document.createRange();
      range.selectNodeContents(cell);
      return new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size;
    };
    const brokenIn = (box) => $$("tbody tr", box).flatMap((row) => [...row.cells].slice(0, 3)).filter((cell) => lines(cell) > 1)
      .map((cell) => cell.textContent).slice(0, 5);
    let text = "| # | name | value | note |\n|---|---|---:|---|\n";
    for (let i = 1; i <= 1000; ++i) text += `| ${i} | name_${i} | ${i * 7} | a note about row ${i} of the table |\n`;
    const box = document.createElement("div");
    return onPage(box, async () => {
      renderMarkdown(box, text, () => {});
      await whenDrawn();
      await frame();
      // Selected whole while most of it is out of sight, it copies every row.
      getSelection().selectAllChildren(box);
      const selectedRows = (getSelection().toString().match(/name_\d+/g) || []).length;
      getSelection().removeAllRanges();
      const tables = $$("table", box);
      const edges = (row) => [...row.cells].flatMap((cell) => [cell.getBoundingClientRect().left, cell.getBoundingClientRect().right]);
      const partEdges = [];
      const rowsApart = (upper, lower) => lower.getBoundingClientRect().top - upper.getBoundingClientRect().top;
      const inPart = rowsApart(tables[0].rows[1], tables[0].rows[2]);
      const offHead = (table) => Math.max(...edges(table.rows[0]).map((x, column) => Math.abs(x - edges(tables[0].tHead.rows[0])[column])));
      let seamOff = 0;
      for (const [i, table] of tables.entries()) {
        if (!i) continue;
        // Looked at in sight, as a person would: the parts take a widened
        // column one a frame, so a part may be a few frames behind.
        table.scrollIntoView({ block: "center" });
        await frame();
        await frame();
        for (let frames = 0; frames < 120 && offHead(table) >= 1; ++frames) await frame();
        partEdges.push(edges(table.rows[0]));
        const lastRow = tables[i - 1].rows[tables[i - 1].rows.length - 1];
        // A part's first row has no line above it (the part before draws it): two rows on.
        seamOff = Math.max(seamOff, Math.abs(rowsApart(lastRow, table.rows[1]) - 2 * inPart));
      }
      // The header's edges once every part has been laid out in sight (a part's words may widen the columns).
      const head = edges(tables[0].tHead.rows[0]);
      const columnsOff = Math.max(0, ...partEdges.flatMap((row) => row.map((x, column) => Math.abs(x - head[column]))));
      const brokenWords = brokenIn(box);
      // Streamed, a part's words are measured as it ends.
      const streamedBox = document.createElement("div");
      const streamedBrokenWords = await onPage(streamedBox, async () => {
        const markdown = markdownStream(streamedBox, () => {});
        for (let at = 0; at < text.length; at += 100) markdown.append(text.slice(at, at + 100));
        await whenDrawn();
        markdown.finish(text);
        await whenDrawn();
        // A part's words are measured once the page is laid out, in a task after the frame that drew it.
        for (let frames = 0; frames < 120 && brokenIn(streamedBox).length; ++frames) await frame();
        return brokenIn(streamedBox);
      });
      return { streamedBrokenWords, tables: tables.length, headerRows: $$("thead tr", box).length, rows: $$("tbody tr", box).length,
        cellsInARow: Math.min(...$$("tbody tr", box).map((row) => row.cells.length)), columnsOff, seamOff, selectedRows, brokenWords };
    });
  });

  // An answer past what the page holds as markdown (a code block, the
  // cheapest kind to draw): the rest shows as it was written, after a note,
  // and nothing is lost or shown twice.
  await step("past-markdown", async () => {
    let text = "```\n";
    for (let i = 0; text.length < 1_050_000; ++i) text += `const value${i} = compute(${i}, "a string of some length"); // line ${i}\n`;
    const box = document.createElement("div");
    return onPage(box, async () => {
      const markdown = markdownStream(box, () => {});
      for (let at = 0; at < text.length; at += 10_000) markdown.append(text.slice(at, at + 10_000));
      await whenDrawn();
      markdown.finish(text);
      await whenDrawn();
      const plain = box.querySelector(".md-plain")?.textContent ?? "";
      const formatted = text.slice(0, text.length - plain.length);
      return { note: box.querySelector(".md-cut")?.textContent ?? null, plainIsTheRest: plain.length > 0 && text.endsWith(plain),
        formattedChars: formatted.length, codeIsTheRest: box.querySelector("pre code")?.textContent === formatted.slice(4) };
    });
  });

  // Files shows the end of 3 MB of output without a line break when it is
  // shown again, drawing only the rows in sight.
  await step("files-shows", async () => {
    const files = () => $(".ws-output").closest(".view");
    const endShown = () => {
      const end = $(".term-lines", output()).lastElementChild;
      if (!end || !/\[exit code 0\]/.test(end.textContent)) return false;
      const box = output().getBoundingClientRect();
      const bottom = end.getBoundingClientRect().bottom;
      return !files().hidden && bottom <= box.bottom + 1 && bottom > box.top;
    };
    viewOf("files").click();
    await until(() => ($(".ws-folder-name")?.textContent || "").endsWith("work"), "the work folder");
    await runCommand("head -c 3000000 /dev/zero | tr '\\0' x");
    viewOf("home").click();
    await until(() => files().hidden, "Home shown");
    viewOf("files").click();
    await until(endShown, "the Files view's output showing its end");
    return { drawn: drawnRows($(".term-lines", output())), tail: outputText().slice(-21) };
  });

  await shot("files-3mb");

  // A long answer of a list, a table and a quote in the conversation.
  viewOf("home").click();
  await runTurn({ agent: "codex", prompt: "What changed?" });
  const answer = await until(() => $(".cv .tr-answer table") && $(".cv .tr-answer"), "the long answer");
  // The list's end above the table's head.
  $("table", answer).scrollIntoView({ block: "start" });
  answer.closest(".cv-scroll").scrollTop -= 250;
  await shot("answer-list-table");
  // The items either side of where the list's second part begins.
  $(".md-list-more", answer)?.scrollIntoView({ block: "start" });
  answer.closest(".cv-scroll").scrollTop -= 200;
  await shot("answer-list-seam");
  // The rows either side of where the second part begins.
  $(".md-table-more", answer)?.scrollIntoView({ block: "start" });
  answer.closest(".cv-scroll").scrollTop -= 200;
  await shot("answer-table-seam");
  $("blockquote", answer).scrollIntoView({ block: "end" });
  await shot("answer-quote");
  // The turn from its prompt in the smallest window (the window test resizes it).
  await until(() => innerWidth <= 960 && innerHeight <= 620, "the small window");
  $$(".cv .tr-user").at(-1).scrollIntoView({ block: "start" });
  await shot("answer-small");
  await step("long-answer", async () => ({
    items: $$("li", answer).length,
    rows: $$("tbody tr", answer).length,
    quoteParagraphs: $$("blockquote p", answer).length,
    raw: /\*\*|^\||^>/m.test(answer.textContent),
  }));

  report({ check: "drawing-done" });
}

run();
