// Every request the page makes to the service, in one place. All of them go
// to the page's own origin.

/** A reply other than 2xx: `status` and the service's short text, if any. */
export class ApiError extends Error {
  constructor(status, text) {
    super(text || `the service answered ${status}`);
    this.status = status;
  }
}

async function request(method, url, body) {
  const init = { method, cache: 'no-store', headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const reply = await fetch(url, init);
  if (!reply.ok) throw new ApiError(reply.status, (await reply.text()).trim());
  return reply.json();
}

/**
 * Every registered image with its state: [{id, path, originalSize, compressedSize?, state, error?, reason?,
 * settings?}], `settings` being those that made a compressed image's file.
 */
export async function images() {
  return (await request('GET', '/images?detail=1')).files;
}

/** Registers and queues the images under `paths`; returns the images this call registered. */
export async function include(paths) {
  return (await request('POST', '/include', { paths })).files;
}

/** The saved settings: {jpegQuality, keepDates, mode, pngQuality, stripLocation, watchSettleSeconds}. */
export function settings() {
  return request('GET', '/settings');
}

/** Changes the saved settings named in `members`; returns them all, or throws the service's refusal. */
export function saveSettings(members) {
  return request('POST', '/settings', members);
}

export function compress(ids) {
  return request('POST', '/compress', { ids });
}

export function restore(ids) {
  return request('POST', '/restore', { ids });
}

export function remove(ids) {
  return request('POST', '/remove', { ids });
}

/**
 * The sub-folders of `path` ("" for the home folder) and their image counts;
 * with `deep`, also what an include would take from it and all below it.
 */
export function folders(path, hidden, deep = false) {
  const q = new URLSearchParams();
  if (path) q.set('path', path);
  if (hidden) q.set('hidden', '1');
  if (deep) q.set('deep', '1');
  return request('GET', `/folders?${q}`);
}

/**
 * Every original the backup store keeps of a file still compressed (under
 * `folder` when given), read page by page: {originals: [...], totals}. Reads
 * the store only: nothing is included or compressed.
 */
export async function originals(folder = '') {
  const all = [];
  let after = '';
  let totals = { bytesKept: 0, images: 0 };
  for (;;) {
    const q = new URLSearchParams({ limit: '10000' });
    if (folder) q.set('folder', folder);
    if (after) q.set('after', after);
    const reply = await request('GET', `/originals?${q}`);
    all.push(...reply.originals);
    totals = reply.totals;
    if (!reply.next || reply.next === after) break;
    after = reply.next;
  }
  return { originals: all, totals };
}

/** Puts back kept originals: body {paths}, {folders} or {all: true}; returns {failed, restored}. */
export function restoreOriginals(body) {
  return request('POST', '/originals/restore', body);
}

/**
 * The watched folders, sorted by path: [{path, watching, mode ("events", "scan" or null), reason (null or why
 * scanned or not watched), lastWatched (null or UTC "YYYY-MM-DDTHH:MM:SSZ"), compressed (images the watcher
 * compressed there)}].
 */
export async function watched() {
  return (await request('GET', '/watch')).folders;
}

/** Adds folders to the watch list; returns the whole list after the change, or throws the service's refusal. */
export async function watch(paths) {
  return (await request('POST', '/watch', { paths })).folders;
}

/** Takes folders off the watch list; returns the whole list after the change. */
export async function unwatch(paths) {
  return (await request('POST', '/unwatch', { paths })).folders;
}

// A short hash of a text (FNV-1a, 32 bits), in base 36.
function hash(text) {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 0x01000193);
  return (h >>> 0).toString(36);
}

/**
 * The address of a rendering ("original", "compressed", "thumbnail") of the
 * image of `row`. The query changes whenever the rendering may have (a
 * restore and a new compression keep the address; a restarted service gives
 * its IDs to other files), so the browser never shows a copy it kept from
 * before. The thumbnail is made from the original and never changes.
 */
export function imageUrl(row, type) {
  const version = type === 'thumbnail' ? hash(row.path) : `${hash(row.path)}.${row.rev}`;
  return `/image/${encodeURIComponent(row.id)}/${type}?v=${version}`;
}
