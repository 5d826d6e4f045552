// Sizes, savings and durations written the way the command-line client writes them.

const UNITS = ['KiB', 'MiB', 'GiB', 'TiB'];

/** "812 B", "12.3 KiB", "4.5 MiB". */
export function humanSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  let v = bytes / 1024;
  let unit = 0;
  while (v >= 1024 && unit + 1 < UNITS.length) {
    v /= 1024;
    unit++;
  }
  return `${v.toFixed(1)} ${UNITS[unit]}`;
}

/** The share saved going from `before` to `after` bytes: "62.3%" ("0.0%" when before is 0). */
export function saving(before, after) {
  if (before <= 0) return '0.0%';
  return `${((100 * (before - after)) / before).toFixed(1)}%`;
}

/** Seconds as "M:SS", or "H:MM:SS" from an hour on. */
export function clock(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const two = (n) => String(n).padStart(2, '0');
  if (s >= 3600) return `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

/** "1 image", "3 images". */
export function count(n, one, many = `${one}s`) {
  return `${n} ${n === 1 ? one : many}`;
}

// Characters that would change how a name shows without showing themselves:
// C0 and C1 controls (a line break, say), bidirectional formatting marks
// (U+202E turns "rtl\u202Egnp.exe.png" into what reads as "rtlgnp.exe.png"
// backwards, an image), line and paragraph separators.
const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]/gu;

function escaped(ch) {
  return `\\u${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}`;
}

/** `text` with each such character written out as \uXXXX: for titles and labels, which hold text only. */
export function visibleText(text) {
  return text.replace(HIDDEN, escaped);
}

/**
 * Puts the name `text` into `element` as text, each such character shown as
 * a marked \uXXXX. The element keeps the name from pushing the text around
 * it (a <bdi>, or a class styled unicode-bidi: isolate).
 */
export function setName(element, text) {
  const parts = [];
  let last = 0;
  for (const m of text.matchAll(HIDDEN)) {
    if (m.index > last) parts.push(text.slice(last, m.index));
    const mark = document.createElement('span');
    mark.className = 'hidden-char';
    mark.textContent = escaped(m[0]);
    mark.title = `character ${escaped(m[0]).slice(2)}, shown as its code`;
    parts.push(mark);
    last = m.index + m[0].length;
  }
  if (last < text.length) parts.push(text.slice(last));
  element.replaceChildren(...parts);
}

/** A name from disk as an isolated element (<bdi>) of class `className`, as setName shows it. */
export function nameNode(text, className = '') {
  const bdi = document.createElement('bdi');
  if (className) bdi.className = className;
  setName(bdi, text);
  return bdi;
}

/**
 * Puts the name `text` into `element` as setName does, in two parts: the
 * start, which the style cuts with an ellipsis when the room runs out, and
 * the last `keep` characters (a file's extension, a path's last folder),
 * which always show. `element` gets the full name as its title.
 */
export function setMiddleCut(element, text, keep = 12) {
  const chars = Array.from(text); // whole code points: a cut never splits a character
  const cut = Math.max(0, chars.length - keep);
  const start = document.createElement('span');
  start.className = 'cut-start';
  setName(start, chars.slice(0, cut).join(''));
  const end = document.createElement('span');
  end.className = 'cut-end';
  setName(end, chars.slice(cut).join(''));
  element.replaceChildren(start, end);
  element.classList.add('middle-cut');
  element.title = visibleText(text);
}

/** How many characters of a file name to keep whole at its end: its extension and a few before it. */
export function keepOfName(name) {
  const dot = name.lastIndexOf('.');
  const ext = dot > 0 ? Array.from(name.slice(dot)).length : 0;
  return Math.min(Array.from(name).length, Math.max(10, ext + 6));
}

/**
 * Names for a sentence: "a.png", "a.png and b.png", "a.png, b.png, c.png
 * and 4 more". Returns nodes (names isolated, as nameNode makes them) and
 * texts, to pass to replaceChildren.
 */
export function nameList(names, shown = 3) {
  const parts = [];
  const head = names.slice(0, names.length > shown + 1 ? shown : names.length);
  head.forEach((name, i) => {
    if (i > 0) parts.push(i === head.length - 1 && head.length === names.length ? ' and ' : ', ');
    parts.push(nameNode(name, 'listed-name'));
  });
  if (head.length < names.length) parts.push(` and ${names.length - head.length} more`);
  return parts;
}
