// Turns any command failure into one plain sentence for the person.

// Raw system errors the native side passes on, in words a person can act on.
const SYSTEM_WORDS = [
  [/operation not supported/i, "Nothing on this computer can open that. Install a web browser, or set one as the default."],
  [/no such file or directory/i, "That file or folder is not there any more."],
  [/permission denied/i, "This computer does not allow that here (permission denied)."],
];

function sentence(text) {
  const trimmed = String(text).trim();
  if (!trimmed) return "Something went wrong.";
  for (const [pattern, words] of SYSTEM_WORDS) if (pattern.test(trimmed)) return words;
  // A message may begin with a file or command name, which keeps its own case.
  const firstWord = trimmed.split(/\s/, 1)[0];
  const capital = /^[a-z][a-z'’]*,?$/.test(firstWord) ? trimmed[0].toUpperCase() + trimmed.slice(1) : trimmed;
  return /[.!?…]$/.test(capital) ? capital : `${capital}.`;
}

// A failure is a text, a portal answer {status, detail, ...}, or a thrown Error.
export function errorText(error) {
  if (typeof error === "string") return sentence(error);
  if (error instanceof Error) return sentence(error.message);
  if (error && typeof error.detail === "string" && error.detail) return sentence(error.detail);
  if (error && typeof error.status === "number") return sentence(`The server answered ${error.status}`);
  return "Something went wrong.";
}
