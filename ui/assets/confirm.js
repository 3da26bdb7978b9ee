// An in-page question with two answers; resolves true for the first.
import { el } from "./dom.js";

export function ask(question, yes, no) {
  return new Promise((resolve) => {
    const dialog = el("dialog", { className: "ask" });
    const answer = (value) => {
      dialog.close();
      dialog.remove();
      resolve(value);
    };
    const yesButton = el("button", { className: "ask-yes", textContent: yes });
    const noButton = el("button", { className: "ask-no", textContent: no });
    yesButton.addEventListener("click", () => answer(true));
    noButton.addEventListener("click", () => answer(false));
    dialog.addEventListener("cancel", (event) => {
      event.preventDefault();
      answer(false);
    });
    dialog.append(el("p", { textContent: question }), el("div", { className: "ask-buttons" }, noButton, yesButton));
    document.body.append(dialog);
    dialog.showModal();
    noButton.focus();
  });
}
