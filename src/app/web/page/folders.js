// The folder browser: starts at the home folder, follows clicks on
// sub-folders and paths typed or pasted into the path field, and remembers
// the folders compressed lately (in this browser only).

import * as api from './api.js';
import { count, nameNode, setMiddleCut, visibleText } from './format.js';

const RECENT_KEY = 'compress.recentFolders';
const MAX_RECENT = 8;

function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  Object.assign(e, props);
  e.append(...children);
  return e;
}

function imagesText(n, capped) {
  return capped ? `${n}+ images` : count(n, 'image');
}

export class FolderBrowser {
  /**
   * @param els {form, input, error, up, path, hidden, summary, include, list, recent}
   * @param onInclude called with (path, isFile) when the user asks to compress a folder or a file
   */
  constructor(els, onInclude, onArmed) {
    this.els = els;
    this.onInclude = onInclude;
    this.onArmed = onArmed; // called when what the compress button would act on changes
    this.listing = null;
    this.file = ''; // a file's path typed into the field, offered for compression
    this.home = ''; // the home folder, as the service reports it
    this.loading = 0; // the number of the latest request; older replies are dropped

    els.form.addEventListener('submit', (e) => {
      e.preventDefault();
      const path = this.expand(els.input.value.trim());
      if (path) this.open(path);
    });
    els.up.addEventListener('click', () => {
      if (this.listing?.parent) this.open(this.listing.parent);
    });
    els.hidden.addEventListener('change', () => this.open(this.listing ? this.listing.path : ''));
    els.include.addEventListener('click', () => {
      if (this.file) this.onInclude(this.file, true);
      else if (this.listing) this.onInclude(this.listing.path, false);
    });
    this.showRecent();
  }

  /** `text` with a leading "~" or "~/" read as the home folder; the service itself takes only absolute paths. */
  expand(text) {
    if (this.home && (text === '~' || text.startsWith('~/'))) {
      return (this.home === '/' ? '' : this.home) + text.slice(1) || '/';
    }
    return text;
  }

  // Nothing to compress: what was armed before belongs to another folder.
  disarm() {
    const { els } = this;
    this.listing = null;
    this.file = '';
    els.include.disabled = true;
    els.include.textContent = 'Compress this folder';
    els.include.removeAttribute('aria-label');
    els.path.replaceChildren();
    els.summary.textContent = '';
    els.list.replaceChildren();
    els.up.disabled = true;
    this.onArmed();
  }

  /** Lists the folder `path` ("" for the home folder). */
  async open(path) {
    const ticket = ++this.loading;
    const { els } = this;
    els.error.textContent = '';
    els.list.setAttribute('aria-busy', 'true');
    try {
      const listing = await api.folders(path, els.hidden.checked);
      if (ticket !== this.loading) return;
      if (!path) this.home = listing.path;
      this.listing = listing;
      this.file = '';
      this.show(listing);
    } catch (err) {
      if (ticket !== this.loading) return;
      this.disarm();
      if (err.status === 404 && err.message === 'not a folder' && /\.(png|jpe?g)$/i.test(path)) {
        // A file: offered on its own.
        this.file = path;
        els.path.replaceChildren(nameNode(path));
        els.summary.textContent = 'This is a file, not a folder.';
        els.include.textContent = 'Compress this file';
        els.include.setAttribute('aria-label', `Compress the file ${visibleText(path)}`);
        els.include.disabled = false;
        this.onArmed();
      } else {
        els.error.replaceChildren(path ? nameNode(path) : 'Home folder', `: ${err.message}`);
      }
    } finally {
      if (ticket === this.loading) els.list.removeAttribute('aria-busy');
    }
  }

  show(listing) {
    const { els } = this;
    els.input.value = listing.path;
    els.path.replaceChildren(nameNode(listing.path));
    els.up.disabled = !listing.parent;
    els.summary.textContent = `${imagesText(listing.images, listing.capped)} directly in this folder` +
      (listing.folders.length ? `, ${count(listing.folders.length, 'sub-folder')}` : '') +
      (listing.truncated ? ' (the listing stopped early: the folder is very large)' : '');
    els.include.textContent = 'Compress this folder';
    els.include.setAttribute('aria-label', `Compress every image in ${visibleText(listing.path)} and its sub-folders`);
    els.include.disabled = false;
    this.onArmed();

    const items = listing.folders.map((f) => {
      const name = nameNode(f.name, 'name');
      const note = f.notUtf8 ? 'name is not valid UTF-8; it cannot be opened here'
        : f.unreadable ? 'no access' : imagesText(f.images, f.capped);
      const button = el('button', { type: 'button', className: 'folder' }, name,
                        el('span', { className: 'count', textContent: note }));
      button.disabled = Boolean(f.notUtf8 || f.unreadable);
      const target = listing.path === '/' ? `/${f.name}` : `${listing.path}/${f.name}`;
      button.addEventListener('click', () => this.open(target));
      return el('li', {}, button);
    });
    if (!items.length) items.push(el('li', { className: 'none', textContent: 'No sub-folders' }));
    els.list.replaceChildren(...items);
  }

  /** Remembers `path` among the recent folders, most recent first. */
  remember(path) {
    const recent = [path, ...this.recent().filter((p) => p !== path)].slice(0, MAX_RECENT);
    try {
      localStorage.setItem(RECENT_KEY, JSON.stringify(recent));
    } catch {
      // Storage may be off; the list is a convenience.
    }
    this.showRecent();
  }

  recent() {
    try {
      const list = JSON.parse(localStorage.getItem(RECENT_KEY) || '[]');
      return Array.isArray(list) ? list.filter((p) => typeof p === 'string') : [];
    } catch {
      return [];
    }
  }

  showRecent() {
    const items = this.recent().map((path) => {
      // Cut in the middle: recent folders differ most at their ends.
      const name = document.createElement('bdi');
      setMiddleCut(name, path, Math.min(20, Array.from(path).length));
      const button = el('button', { type: 'button', className: 'recent' }, name);
      button.addEventListener('click', () => this.open(path));
      return el('li', {}, button);
    });
    if (!items.length) items.push(el('li', { className: 'none', textContent: 'None yet' }));
    this.els.recent.replaceChildren(...items);
  }
}
