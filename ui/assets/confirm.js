// In-page questions. A choice that loses work (stopping, quitting without
// saving, forgetting) is drawn as destructive and is never the default: the
// focused answer, which Enter takes, is a safe one, and Escape cancels.
import { el } from "./dom.js";

// Puts `asked` = { text, answers: [{ name, label, style }], cancel, focus }
// to the person: `style` is "destructive", "suggested" or none; `cancel` is
// the answer Escape gives, `focus` the one focused first (both names).
// Answers { answer: Promise<name>, update(asked), withdraw() }: `update`
// changes the question in place while it is open, `withdraw` takes it away
// (its answer then is null).
export function question(asked) {
  const dialog = el("dialog", { className: "ask" });
  const text = el("p", { className: "ask-text" });
  const buttons = el("div", { className: "ask-buttons" });
  dialog.append(text, buttons);
  let settle = null;
  const answer = new Promise((resolve) => (settle = resolve));
  let cancel = null;
  const finish = (name) => {
    if (!settle) return;
    const resolve = settle;
    settle = null;
    dialog.close();
    dialog.remove();
    resolve(name);
  };
  const focusOn = (name) => [...buttons.children].find((button) => button.dataset.answer === name)?.focus();
  const draw = ({ text: words, answers, cancel: cancelName }) => {
    cancel = cancelName;
    text.textContent = words;
    buttons.replaceChildren(...answers.map(({ name, label, style }) => {
      const button = el("button", { className: `ask-${name}${style ? ` ${style}` : ""}`, textContent: label, type: "button" });
      button.dataset.answer = name;
      button.addEventListener("click", () => finish(name));
      return button;
    }));
  };
  dialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    finish(cancel);
  });
  draw(asked);
  document.body.append(dialog);
  dialog.showModal();
  // Showing focuses the first answer, which may be the destructive one.
  focusOn(asked.focus);
  // An update keeps the person on the answer they were on while it is still offered.
  const update = (next) => {
    if (!settle) return;
    const had = buttons.contains(document.activeElement) ? document.activeElement.dataset.answer : null;
    draw(next);
    if (![...buttons.children].some((button) => button.dataset.answer === had)) return focusOn(next.focus);
    focusOn(had);
  };
  return { answer, update, withdraw: () => finish(null) };
}

// Two answers, the first destructive: resolves true for it, false for the
// safe one (focused, and Escape's).
export function ask(words, yes, no) {
  return question({
    text: words,
    answers: [{ name: "no", label: no }, { name: "yes", label: yes, style: "destructive" }],
    cancel: "no",
    focus: "no",
  }).answer.then((name) => name === "yes");
}
