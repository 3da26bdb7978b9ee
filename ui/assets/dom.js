// Small DOM helpers shared by the panels.

export function el(tag, props = {}, ...children) {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
}

// Failures are texts, or portal answers {status, detail, ...}.
export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.detail === "string") return error.detail;
  return JSON.stringify(error);
}

export function addStylesheet(href) {
  document.head.append(el("link", { rel: "stylesheet", href }));
}

// A status line: `show` puts a text in it; `attempt` runs work and shows its
// failure there, answering undefined.
export function statusLine(node) {
  const show = (text, isError = false) => {
    node.textContent = text;
    node.classList.toggle("error", isError);
  };
  const attempt = async (work) => {
    try {
      return await work();
    } catch (error) {
      show(errorText(error), true);
      return undefined;
    }
  };
  return { show, attempt };
}
