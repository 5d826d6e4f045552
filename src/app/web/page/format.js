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
