// Floods a terminal with `yes` for a while and measures the page meanwhile:
// how long a command call waits for its answer, the longest gap between
// frames, and the time from Stop until the exit is seen. The runner's
// folder says how: with the real front end and its Files terminal shown
// ("mounted"), or without any front end, only counting the output's bytes.
import { invoke } from "./core.js";
import { listen } from "./event.js";

const FOLDER = "6f1d8a52-8a1e-4c39-9d3f-0d5a3b1c2e01";
const report = (record) => console.log("E2E " + JSON.stringify(record));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const $ = (selector) => document.querySelector(selector);

async function until(test, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(40);
  }
}

// The flood with the Files view of the real front end.
async function mounted() {
  await import("./app.js");
  await until(() => $(`.side-item[data-route="files"]`), "the sidebar");
  $(`.side-item[data-route="files"]`).click();
  await until(() => ($(".ws-folder-name")?.textContent || "").endsWith("work"), "the work folder");
  const command = $(".ws-command");
  command.value = "yes";
  command.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  const stop = $(".ws-terminal button:nth-of-type(2)");
  await until(() => !stop.disabled, "the command to run");
  return {
    stop: () => stop.click(),
    exited: () => ($(".ws-output")?.textContent || "").includes("[stopped]"),
    shown: () => ($(".ws-output .term-lines")?.textContent.match(/\n/g) || []).length,
  };
}

// The same flood with nothing drawn: the output's bytes are only counted.
async function unmounted() {
  let bytes = 0;
  let exited = false;
  let term = null;
  await listen("terminal-event", ({ payload }) => {
    if (payload.type === "output") bytes += payload.data.length;
    else if (payload.type === "exit" && payload.term_id === term) exited = true;
  });
  term = await invoke("terminal_run", { folderId: FOLDER, command: "yes" });
  return { stop: () => invoke("terminal_stop", { termId: term }), exited: () => exited, shown: () => bytes };
}

async function measure(mode, seconds) {
  const flood = mode === "mounted" ? await mounted() : await unmounted();
  const waits = [];
  let longestFrameGap = 0;
  let lastFrame = performance.now();
  let framing = true;
  const began = performance.now();
  const stalls = [];  // frame gaps over 100 ms: [seconds into the flood, gap in ms]
  const onFrame = (now) => {
    const gap = now - lastFrame;
    longestFrameGap = Math.max(longestFrameGap, gap);
    if (gap > 100) stalls.push([Math.round((now - began) / 100) / 10, Math.round(gap)]);
    lastFrame = now;
    if (framing) requestAnimationFrame(onFrame);
  };
  requestAnimationFrame(onFrame);

  const end = performance.now() + seconds * 1000;
  while (performance.now() < end) {
    const start = performance.now();
    await invoke("folders_list");
    waits.push(performance.now() - start);
    await sleep(100);
  }
  const stopAt = performance.now();
  flood.stop();
  await until(flood.exited, "the exit after Stop", 120000);
  const stopToExit = performance.now() - stopAt;
  framing = false;
  waits.sort((a, b) => a - b);
  return {
    bench: "terminal-flood",
    mode,
    seconds,
    calls: waits.length,
    median_wait_ms: waits[Math.floor(waits.length / 2)],
    worst_wait_ms: waits[waits.length - 1],
    longest_frame_gap_ms: longestFrameGap,
    frame_gaps_over_100ms: stalls.length,
    longest_gaps: stalls.sort((x, y) => y[1] - x[1]).slice(0, 5),
    stop_to_exit_ms: stopToExit,
    shown: flood.shown(),
  };
}

(async () => {
  try {
    const entries = await invoke("fs_tree", { folderId: FOLDER, path: "" });
    const names = entries.map((entry) => entry.name);
    const mode = names.includes("unmounted") ? "unmounted" : "mounted";
    const seconds = Number((names.find((name) => name.startsWith("seconds-")) || "seconds-60").slice(8));
    report(await measure(mode, seconds));
  } catch (error) {
    report({ bench: "terminal-flood", failed: String(error?.message ?? error) });
  }
})();
