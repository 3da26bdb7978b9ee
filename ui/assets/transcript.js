// Draws one session's events: the person's prompts as bubbles, answers as
// rendered markdown, steps as collapsible rows with their output and diffs,
// the plan as one card that updates in place. Streamed text is drawn as
// markdown at most once per animation frame; scrolling follows at most once
// per animation frame, and only while the person is at the bottom ("Jump to
// latest" brings them back).
import { el, icon } from "./dom.js";
import { markdownStream, renderMarkdown } from "./markdown.js";
import { AGENT_NAMES } from "./agents.js";

const STEP_ICONS = { command: "terminal", file_edit: "edit", file_read: "file", search: "search", web: "web", mcp: "addon", task: "task", other: "other" };
// A step's state in a glyph and a word, so that it never rests on colour alone.
const STEP_MARKS = { running: ["…", "running"], ok: ["✓", "done"], error: ["✗", "failed"], declined: ["⊘", "declined"],
  stopped: ["■", "stopped"], unfinished: ["–", "not finished"] };
const markOf = (status) => STEP_MARKS[status] || ["•", status];

// Agents run commands through a login shell: "/bin/bash -lc 'ls -la'" is shown as "ls -la".
export function shownCommand(command) {
  const wrapped = /^(?:\S*\/)?(?:ba|z|da)?sh\s+-l?c\s+([\s\S]+)$/.exec((command || "").trim());
  if (!wrapped) return command;
  const quoted = wrapped[1];
  if (/^'(?:[^']|'"'"')*'$/.test(quoted)) return quoted.slice(1, -1).replaceAll(`'"'"'`, "'");
  if (/^"(?:[^"\\]|\\.)*"$/.test(quoted)) return quoted.slice(1, -1).replace(/\\(.)/g, "$1");
  return quoted;
}

// The first line of a markdown text as plain words, for a folded summary.
const plainLine = (text) => text.trim().split("\n")[0].replace(/[*_`#>]+/g, "").trim();

function diffView(file, openFile) {
  const open = el("button", { className: "tr-open-file", textContent: "Open", type: "button" });
  open.addEventListener("click", () => openFile(file.path));
  const lines = (file.diff || "").split("\n").map((text) => {
    const kind = text.startsWith("+++") || text.startsWith("---") ? "meta" : text[0] === "+" ? "add" : text[0] === "-" ? "del" : text.startsWith("@@") ? "hunk" : "";
    return el("span", { className: kind, textContent: `${text}\n` });
  });
  return el("div", { className: "tr-diff" },
    el("div", { className: "tr-diff-head" }, el("span", { className: `tr-change ${file.change}`, textContent: file.change }), el("span", { className: "tr-diff-path", textContent: file.path }), open),
    file.diff ? el("pre", { className: "tr-diff-body" }, ...lines) : "");
}

const atBottom = (scroller) => scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 24;

export function createTranscript({ openLink, openFile, onApprove, onKeepPlanning, onAllow, onSendAgain, isAllowed = () => false }) {
  const node = el("div", { className: "transcript" });
  const jump = el("button", { className: "tr-jump", type: "button", textContent: "↓ Jump to latest", hidden: true });
  const follower = { stuck: true, scheduled: false, scroller: null, resized: null, lastTop: 0 };
  let turn = null; // the turn being drawn

  const setStuck = (stuck) => {
    follower.stuck = stuck;
    jump.hidden = stuck;
  };
  // Back to the end, following again: the person's own new turn, a session opened, the jump control.
  function toEnd() {
    setStuck(true);
    follow();
  }
  jump.addEventListener("click", toEnd);

  function follow() {
    if (follower.scheduled) return;
    follower.scheduled = true;
    requestAnimationFrame(() => {
      follower.scheduled = false;
      const scroller = follower.scroller;
      if (!scroller || !follower.stuck) return;
      // The person scrolled up since our last scroll, and its event has not come yet.
      if (scroller.scrollTop < follower.lastTop && !atBottom(scroller)) return setStuck(false);
      scroller.scrollTop = scroller.scrollHeight;
      follower.lastTop = scroller.scrollTop;
    });
  }

  function newTurn() {
    turn = { box: el("div", { className: "turn" }), messages: new Map(), steps: new Map(), plan: null, proposed: null, errors: new Set(), lastMessage: null,
      prompt: null, answered: false, stopShown: false };
    node.append(turn.box);
    return turn;
  }
  const current = () => turn || newTurn();
  const add = (child) => current().box.append(child);
  const meta = (text, className = "") => add(el("div", { className: `tr-meta ${className}`, textContent: text }));

  function message(id) {
    const t = current();
    let entry = t.messages.get(id);
    if (!entry) {
      const box = el("div", { className: "tr-answer streaming" });
      entry = { box, markdown: markdownStream(box, openLink) };
      t.messages.set(id, entry);
      add(box);
    }
    t.lastMessage = entry;
    return entry;
  }

  const hideIfEmpty = (node) => {
    node.hidden = !node.textContent;
  };

  function step(id, kind = "other", title = "") {
    const t = current();
    let entry = t.steps.get(id);
    if (!entry) {
      const mark = el("span", { className: "tr-step-mark" });
      const titleNode = el("span", { className: "tr-step-title", textContent: shownCommand(title) || id, title: title || id });
      const command = el("span", { className: "tr-step-command" });
      const output = document.createTextNode("");
      const exit = el("span", { className: "tr-step-exit" });
      const files = el("div", { className: "tr-step-files" });
      // Hidden while empty: a file change has no command or output to show.
      const outputBox = el("pre", { className: "tr-step-output", hidden: true }, command, output, exit);
      const box = el("details", { className: `tr-step running kind-${kind}` },
        el("summary", {}, icon(STEP_ICONS[kind] || STEP_ICONS.other, "tr-step-icon"), titleNode, mark),
        outputBox, files);
      entry = { box, mark, command, output, exit, files, outputBox, status: "running" };
      drawMark(mark, "running");
      t.steps.set(id, entry);
      add(box);
    }
    return entry;
  }

  function setStatus(entry, status) {
    entry.box.classList.remove(entry.status);
    entry.box.classList.add(status);
    entry.status = status;
    drawMark(entry.mark, status);
  }

  function drawMark(mark, status) {
    const [glyph, word] = markOf(status);
    mark.replaceChildren(el("span", { className: "tr-step-glyph", ariaHidden: "true", textContent: glyph }), ` ${word}`);
  }

  // An answer is drawn as markdown while it streams; its complete text ends it.
  function finish(entry, text) {
    entry.box.dataset.text = text;
    entry.box.classList.remove("streaming");
    entry.markdown.finish(text);
  }

  // An error the agent also sent as its answer is shown once: as the card.
  const sameText = (a, b) => (a || "").trim() === (b || "").trim();
  function errorCard(text) {
    const t = current();
    if (!text || t.errors.has(text)) return;
    t.errors.add(text);
    for (const [id, entry] of t.messages)
      if (sameText(entry.box.dataset.text ?? entry.markdown.text, text)) {
        entry.box.remove();
        t.messages.delete(id);
      }
    add(el("div", { className: "tr-error", role: "alert" }, el("strong", { textContent: "The agent reported an error" }), el("p", { textContent: text }),
      el("p", { className: "tr-error-help", textContent: "Try the turn again, or change what you asked." })));
  }

  function planCard(items) {
    const t = current();
    if (!t.plan) {
      t.plan = el("ol", { className: "tr-plan-items" });
      add(el("div", { className: "tr-plan" }, el("strong", { textContent: "Plan" }), t.plan));
    }
    t.plan.replaceChildren(...items.map((item) => el("li", { className: item.status, textContent: item.text })));
  }

  // A proposed plan is answered once, and a newer turn retires it.
  const openPlans = new Set();
  function retirePlan(card, answer = "") {
    card.approve.disabled = card.keep.disabled = true;
    card.buttons.hidden = true;
    card.answer.textContent = answer;
    card.answer.hidden = !answer;
    openPlans.delete(card);
  }
  const retirePlans = () => [...openPlans].forEach((card) => retirePlan(card));

  function proposedPlan(text) {
    const t = current();
    // The runner also sent this text as the turn's last answer: the card takes its place.
    if (t.lastMessage && t.lastMessage.box.dataset.text?.trim() === text.trim()) t.lastMessage.box.remove();
    if (!t.proposed) {
      const body = el("div", { className: "tr-proposed-body" });
      const approve = el("button", { className: "primary tr-approve", textContent: "Approve plan", type: "button" });
      const keep = el("button", { className: "tr-keep-planning", textContent: "Keep planning", type: "button" });
      const buttons = el("div", { className: "tr-proposed-buttons" }, approve, keep);
      const answer = el("p", { className: "tr-proposed-answer", hidden: true });
      const box = el("div", { className: "tr-proposed" }, el("strong", { textContent: "Proposed plan" }), body, buttons, answer);
      const card = { box, body, approve, keep, buttons, answer, text };
      t.proposed = card;
      openPlans.add(card);
      approve.addEventListener("click", () => {
        if (!openPlans.has(card)) return;
        retirePlan(card, "Approved: building it.");
        onApprove(card.text);
      });
      keep.addEventListener("click", () => {
        if (!openPlans.has(card)) return;
        retirePlan(card, "You kept planning.");
        onKeepPlanning();
      });
      add(box);
    }
    t.proposed.text = text;
    renderMarkdown(t.proposed.body, text, openLink);
  }

  // A refused command, and the one rule that would allow it in this session;
  // where no rule allows just that command, the rule that allows every use of
  // the tool for the session. Once allowed, the turn can be sent again.
  const deniedRows = new Set();
  function deniedRow(event) {
    const rule = event.rule;
    const wide = rule ? null : event.session_rule || null;
    const input = event.input;
    const shown = typeof input?.command === "string" ? shownCommand(input.command)
      : typeof input?.filePath === "string" ? input.filePath
      : rule ? (/^\w+\(([\s\S]*)\)$/.exec(rule)?.[1] ?? rule) : "";
    // A rule for the whole tool also covers the one for this command.
    const covering = [rule, wide, rule && /^(\w+)\(/.exec(rule)?.[1]].filter(Boolean);
    const row = el("div", { className: "tr-denied" });
    const prompt = current().prompt;
    const draw = () => {
      const parts = [el("span", { className: "tr-denied-text", textContent: `⊘ Not allowed: ${event.tool}` })];
      if (shown) parts.push(el("code", { className: "tr-denied-command", textContent: shown }));
      if (covering.some((r) => isAllowed(r))) {
        parts.push(el("span", { className: "tr-denied-allowed", textContent: "Allowed in this session." }));
        if (prompt) {
          const again = el("button", { className: "tr-send-again", type: "button", textContent: "Send the turn again" });
          again.addEventListener("click", () => onSendAgain(prompt));
          parts.push(again);
        }
      } else {
        // Why no rule is offered, where the core says; else for a rule wider than the call.
        const what = event.tool === "Bash" ? "command" : "call";
        const note = event.note || (wide ? `No rule allows just this ${what}.` : "");
        if (note) parts.push(el("span", { className: "tr-denied-note", textContent: note }));
        if (rule || wide) {
          const label = !wide ? event.rule_label || "Allow in this session"
            : event.tool === "Bash" ? "Allow all commands in this session" : `Allow all ${event.tool} calls in this session`;
          const allow = el("button", { className: "tr-allow", type: "button", textContent: label, title: `Allow ${rule || wide}` });
          allow.addEventListener("click", () => {
            onAllow(rule || wide);
            draw();
          });
          parts.push(allow);
        }
      }
      row.replaceChildren(...parts);
    };
    row.redraw = draw;
    deniedRows.add(row);
    draw();
    return row;
  }

  function apply(event) {
    switch (event.type) {
      case "user.message":
        retirePlans();
        newTurn().prompt = event.text;
        add(el("div", { className: "tr-user" }, el("div", { className: "tr-bubble", textContent: event.text })));
        break;
      case "session.started":
        meta(`${AGENT_NAMES[event.agent] || event.agent}${event.model ? ` · ${event.model}` : ""}`);
        break;
      case "message.delta":
        message(event.message_id).markdown.append(event.text);
        break;
      case "message":
        if ([...current().errors].some((error) => sameText(error, event.text))) break;
        finish(message(event.message_id), event.text);
        break;
      case "reasoning": {
        const first = plainLine(event.text);
        const body = el("div", { className: "tr-reasoning-body" });
        renderMarkdown(body, event.text, openLink);
        add(el("details", { className: "tr-reasoning" }, el("summary", { textContent: first.length > 100 ? `${first.slice(0, 100)}…` : first }), body));
        break;
      }
      case "plan.updated":
        planCard(event.items);
        break;
      case "plan.proposed":
        proposedPlan(event.text);
        break;
      case "step.started": {
        const entry = step(event.step_id, event.kind, event.title);
        if (event.command) entry.command.textContent = `$ ${event.command}\n`;
        hideIfEmpty(entry.outputBox);
        break;
      }
      case "step.output": {
        // Each update carries the whole output so far.
        const entry = step(event.step_id);
        entry.output.data = event.output;
        hideIfEmpty(entry.outputBox);
        break;
      }
      case "step.completed": {
        const entry = step(event.step_id);
        setStatus(entry, event.status);
        if (event.output !== undefined) entry.output.data = event.output;
        entry.exit.textContent = event.exit_code !== undefined ? `\n[exit code ${event.exit_code}]` : "";
        hideIfEmpty(entry.outputBox);
        const files = event.files || [];
        entry.files.replaceChildren(...files.map((file) => diffView(file, openFile)));
        // Changed files are what the person wants to see at once.
        if (files.length) entry.box.open = true;
        break;
      }
      case "permission.denied": {
        // Right after the step it refused (Claude Code tells its refusals only
        // with the turn's result, after the whole answer), else at the end.
        const row = deniedRow(event);
        const refused = event.step_id && current().steps.get(event.step_id);
        if (refused) {
          (refused.denied || refused.box).after(row);
          refused.denied = row;
        } else add(row);
        break;
      }
      case "usage":
        meta(`${event.input_tokens.toLocaleString()} tokens in · ${event.output_tokens.toLocaleString()} out` +
          (typeof event.cost_usd === "number" ? ` · $${event.cost_usd.toFixed(4)}` : ""), "tr-usage");
        break;
      case "turn.completed":
        current().answered = true;
        if (event.is_error) errorCard(event.result || "The turn failed.");
        break;
      case "error":
        errorCard(event.message);
        break;
      case "notice":
        add(el("div", { className: "tr-notice", textContent: event.text }));
        break;
      case "session.ended": {
        const t = current();
        // Answers whose complete text never came are rendered from what streamed.
        for (const entry of t.messages.values()) if (entry.box.classList.contains("streaming")) finish(entry, entry.markdown.text);
        // Nothing runs once the agent has ended.
        for (const entry of t.steps.values()) if (entry.status === "running") setStatus(entry, event.stopped ? "stopped" : "unfinished");
        // A turn that had answered was not stopped for the person: its agent was only ending.
        if (event.stopped && !t.answered && !t.stopShown) {
          t.stopShown = true;
          meta("Stopped.");
        }
        break;
      }
    }
    follow();
  }

  return {
    node,
    apply,
    // Shown over the end of the scroller while the person is up.
    jump,
    toEnd,
    // The allowed rules changed: refused commands say whether they are allowed now.
    redrawAllowed: () => deniedRows.forEach((row) => row.redraw()),
    // The element that scrolls the transcript; it follows the newest line while at the bottom.
    attach(scroller) {
      follower.scroller = scroller;
      // A smaller window or a code block highlighted later moves the end out
      // of sight without any scrolling: keep it in sight while following.
      // (WebKit drops an observer that nothing refers to.)
      follower.resized = new ResizeObserver(follow);
      follower.resized.observe(scroller);
      follower.resized.observe(node);
      follower.lastTop = scroller.scrollTop;
      // Only the person scrolling up stops the following (content growing
      // after our own scroll must not); reaching the bottom resumes it.
      scroller.addEventListener("scroll", () => {
        const top = scroller.scrollTop;
        const bottom = atBottom(scroller);
        if (top < follower.lastTop) setStuck(bottom);
        else if (bottom) setStuck(true);
        follower.lastTop = top;
      });
    },
    // Another session is shown: it opens at its end.
    clear() {
      node.replaceChildren();
      openPlans.clear();
      deniedRows.clear();
      turn = null;
      if (follower.scroller) follower.lastTop = follower.scroller.scrollTop = 0;
      toEnd();
    },
    // No plan shown can be answered any more (a session shown read-only).
    retirePlans,
  };
}
