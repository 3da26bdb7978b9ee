// Draws a streamed answer of 2,000 deltas with the conversation's own
// transcript, each delta in a task of its own as events arrive, and reports
// the time from the first delta until the frame after the last one is drawn,
// and the longest stretch the page could not answer a click.
import { createTranscript } from "./transcript.js";

const DELTAS = 2000;
const RUNS = 5;
const report = (record) => console.log("E2E " + JSON.stringify(record));
const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

// Runs `work` as the next task (MessageChannel: no timer clamping).
const channel = new MessageChannel();
const queue = [];
channel.port1.onmessage = () => queue.shift()();
const nextTask = (work) => {
  queue.push(work);
  channel.port2.postMessage(0);
};

function piece(i) {
  return i % 40 === 39 ? " end of a line.\n\n" : ` word${i % 97}`;
}

async function run() {
  const root = document.getElementById("root");
  root.replaceChildren();
  const scroller = document.createElement("div");
  scroller.className = "cv-scroll";
  scroller.style.height = "600px";
  const transcript = createTranscript({ openLink() {}, openFile() {}, onApprove() {}, onKeepPlanning() {} });
  scroller.append(transcript.node);
  root.append(scroller);
  transcript.attach(scroller);
  transcript.apply({ type: "user.message", text: "Write a long answer" });
  await frame();

  let longest = 0;
  let last = performance.now();
  const start = last;
  await new Promise((resolve) => {
    let i = 0;
    const step = () => {
      const now = performance.now();
      longest = Math.max(longest, now - last);
      last = now;
      transcript.apply({ type: "message.delta", message_id: "m1", text: piece(i) });
      if (++i < DELTAS) nextTask(step);
      else resolve();
    };
    nextTask(step);
  });
  await frame();
  await frame();
  const total = performance.now() - start;
  return { total, longest, atBottom: scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 2 };
}

(async () => {
  const runs = [];
  for (let i = 0; i < RUNS; ++i) runs.push(await run());
  const totals = runs.map((r) => r.total).sort((a, b) => a - b);
  report({
    bench: "draw-2000-deltas",
    deltas: DELTAS,
    median_ms: totals[Math.floor(RUNS / 2)],
    runs_ms: runs.map((r) => Math.round(r.total)),
    longest_task_gap_ms: Math.max(...runs.map((r) => r.longest)),
    followed_to_bottom: runs.every((r) => r.atBottom),
  });
})();
