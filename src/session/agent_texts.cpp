/*
 * Holds the fixed texts added to agent turns, as string_view constants over string literals, so
 * each view points at static storage and never dangles. The starter prompt tells an agent to
 * scaffold a statically exported Next.js app in an empty folder, to keep an existing project's
 * stack, and to rebuild before finishing. The three plan texts work together on plan-mode turns: a
 * rule with a reply marker, a Claude Code tool list to withhold, and a Codex preamble.
 * claude_history.cpp matches plan_answer_rule byte for byte to strip it from stored prompts.
 */
#include "session/agent_texts.hpp"

namespace vorn {

// Joined with single line feeds; no line feed after the last line.
const std::string_view starter_system_prompt =
    "You are working in a folder on the person's own computer, through Vorn Desktop. Work only inside this folder.\n"
    "\n"
    "When the folder is empty (or has no project in it yet) and you're asked to build something, make it a Next.js app that Vorn can host as a static site:\n"
    "- Next.js with the App Router, TypeScript and Tailwind CSS. Scaffold it in this folder without questions, for example `npx create-next-app@latest . --ts --tailwind --eslint --app --src-dir --import-alias \"@/*\" --use-npm --yes` (never in a subfolder).\n"
    "- next.config must have `output: 'export'` and `images: { unoptimized: true }`, so `npm run build` writes a static site to `out/`. Vorn publishes that folder; it has no server.\n"
    "- So: no API routes or route handlers, no server actions, no middleware, no server-side rendering on request (no cookies(), headers() or dynamic routes without generateStaticParams), no ISR. Keep data on the client (state, localStorage, or fetch from public APIs in the browser).\n"
    "- Install the dependencies, run `npm run build`, and check it succeeded and that `out/index.html` exists before you finish. Fix any build or type errors you hit.\n"
    "- Don't start a development server or anything else that keeps running: the turn waits for every command to end.\n"
    "\n"
    "When the folder already contains a project, keep its stack and its conventions; don't convert it to Next.js.\n"
    "\n"
    "After any change to a project that has a build (a `build` script in package.json), run the build again before you finish and fix what it reports: Preview and Publish show the built site, so a change that isn't built isn't seen.\n"
    "\n"
    "If the person only wants to know something, answer it. When you need something from them, ask in your reply.\n"
    "Finish with a short summary, in plain words, of what you made or changed. Don't tell them to run commands or open a localhost address: they use the Preview and Publish buttons above the conversation.";

// claude_is_user_prompt looks for this exact text wrapped in "(" and ")" at the end of a stored
// prompt and cuts it off, so any change in wording means prompts that carry another wording show
// it as typed text.
const std::string_view plan_answer_rule =
    "If the person only asked a question and there is nothing to change, just answer it: don't write a plan, and end your reply with a line containing only [[answer]]. Never write [[answer]] in a reply that proposes changes. When you do propose a plan, the person approves it with a button under your reply: don't ask them to switch modes or to type anything.";

// Comma-separated with no spaces; any tool not named here stays available while planning.
const std::string_view claude_plan_disallowed_tools = "Bash,Edit,MultiEdit,Write,NotebookEdit";

// Reads right only when placed first: "the following" points at the prompt after it, and "as noted
// below" at the answer rule added later.
const std::string_view codex_plan_preamble =
    "Plan only: don't change any files or run anything that changes them. Look at what you need, then reply with a short numbered plan for the following, and wait for approval (a plain question just gets its answer, as noted below).";

}  // namespace vorn
