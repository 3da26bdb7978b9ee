// Small DOM helpers shared by the views.

export function el(tag, props = {}, ...children) {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
}

export function addStylesheet(href) {
  if (!document.querySelector(`link[href="${href}"]`)) document.head.append(el("link", { rel: "stylesheet", href }));
}

// Runs `work`; a failure goes to the view's status (beside `near` when given)
// and answers undefined.
export async function attempt(app, work, near = null) {
  try {
    return await work();
  } catch (error) {
    app.status(app.errorText(error), { error: true, near });
    return undefined;
  }
}

// A control with its visible name above it; the label names it for screen readers too.
export function field(label, control, className = "field") {
  return el("label", { className }, el("span", { className: "field-label", textContent: label }), control);
}

// One of the front end's symbolic icons (a class of /assets/vendor/icons.css),
// drawn in the text's colour; a word beside it says what it means.
export function icon(name, className = "") {
  addStylesheet("/assets/vendor/icons.css");
  const node = el("span", { className: `icon icon-${name} ${className}`.trim() });
  node.setAttribute("aria-hidden", "true");
  return node;
}
