// What a text takes of the page's local storage, whose room (a few MB) is
// counted in bytes: one for each character when all of them fit in a byte,
// else two.
export const storedBytes = (text) => (/[^\x00-\xff]/.test(text) ? 2 : 1) * text.length;
