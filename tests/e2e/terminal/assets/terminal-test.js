// Drives the Files terminal and an agent's answer of the real front end and
// writes what it sees as console lines "E2E <json>" for the window test.
import { createSgrReader } from "./sgr.js";
import { $, $$, press, report, runTurn, step, until, viewOf } from "./e2e-page.js";

const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
const output = () => $(".ws-output");
const outputText = () => $(".term-lines", output()).textContent;

// Runs a command in the Files terminal and waits for its exit line.
async function runCommand(line) {
  const field = $(".ws-command");
  field.value = line;
  press(field, "Enter");
  await until(() => /\[(exit code \d+|stopped)\]\n$/.test(outputText()), `the end of ${line}`);
  await frame();
  await frame();
}

// The reader's pieces as text: "[style]text" runs, "<CR>" for a carriage return.
function readAll(chunks) {
  const reader = createSgrReader();
  const pieces = chunks.flatMap((chunk) => reader.read(chunk));
  return pieces.map((p) => {
    if (p.cr) return "<CR>";
    const s = p.style;
    const marks = [s.fg !== null ? `fg=${s.fg}` : "", s.bg !== null ? `bg=${s.bg}` : "", s.bold ? "bold" : "", s.inverse ? "inverse" : ""].filter(Boolean);
    return `${marks.length ? `[${marks.join(",")}]` : ""}${p.text}`;
  }).join("|");
}

async function run() {
  await step("sgr", async () => {
    const cases = [
      { chunks: ["\x1b[31mM\x1b[m ok"], want: "[fg=1]M| ok" },
      { chunks: ["a\x1b[3", "2mb\x1b", "[0mc"], want: "a|[fg=2]b|c" },
      { chunks: ["\x1b[1;97;41mX\x1b[22;39;49mY"], want: "[fg=15,bg=1,bold]X|Y" },
      { chunks: ["\x1b[38;5;208ma\x1b[48;2;1;2;3mb"], want: "[fg=rgb(255,135,0)]a|[fg=rgb(255,135,0),bg=rgb(1,2,3)]b" },
      { chunks: ["\x1b]0;title\x07t\x1b[?25l\x1b[2J\x1b(Bu\x1b[K"], want: "t|u" },
      { chunks: ["50%\r", "100%\r", "\ndone"], want: "50%|<CR>|100%|\ndone" },
      { chunks: ["\x1b[7mi\x1b[27mj\x07\x08k"], want: "[inverse]i|j|k" },
    ];
    return { mismatches: cases.map((c) => ({ chunks: c.chunks, got: readAll(c.chunks), want: c.want })).filter((c) => c.got !== c.want) };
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
    const end = lines.lastChild.getBoundingClientRect();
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
    await until(() => /\[exit code \d+\]\n$/.test(outputText()), "the end of the slow command");
    await frame();
    return { top: output().scrollTop, tail: outputText().slice(-22) };
  });

  await step("bounded", async () => {
    await runCommand("seq 1 20000");
    const lines = outputText().split("\n");
    const cut = $(".term-cut", output());
    return {
      lines: lines.length,
      first: lines[0],
      last: lines.slice(-3),
      cutShown: !cut.hidden,
      cutText: cut.textContent,
      atEnd: output().scrollTop + output().clientHeight >= output().scrollHeight - 4,
    };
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
