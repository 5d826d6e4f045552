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

/** Every registered image with its state: [{id, path, originalSize, compressedSize?, state, error?}]. */
export async function images() {
  return (await request('GET', '/images?detail=1')).files;
}

/** Registers and queues the images under `paths`; returns the images this call registered. */
export async function include(paths) {
  return (await request('POST', '/include', { paths })).files;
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

/** The sub-folders of `path` ("" for the home folder) and their image counts. */
export function folders(path, hidden) {
  const q = new URLSearchParams();
  if (path) q.set('path', path);
  if (hidden) q.set('hidden', '1');
  return request('GET', `/folders?${q}`);
}

/**
 * The address of a rendering ("original", "compressed", "thumbnail") of image `id`.
 * `version` changes whenever the image's files may have changed, so the
 * browser never shows a copy it kept from before.
 */
export function imageUrl(id, type, version) {
  const base = `/image/${encodeURIComponent(id)}/${type}`;
  return version === undefined ? base : `${base}?v=${version}`;
}
