// The watched folders: the service compresses the new and changed images in
// each of them by itself. The section lists them with their state and how
// many images the watcher compressed there, watches the folder open in the
// browser, and stops watching one.

import * as api from './api.js';
import { count, nameNode, setMiddleCut, visibleText } from './format.js';

// How often the list is read again while the page is shown: a folder's state
// changes without any event (a disk unplugged, then plugged in again).
const POLL_MS = 30000;

function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  Object.assign(e, props);
  e.append(...children);
  return e;
}

/** A folder's state in words: "Watching", or why it is scanned or not watched. */
export function stateText(f) {
  if (!f.watching) return `Not watched: ${f.reason || 'the service gives no reason'}`;
  if (f.mode === 'scan') return `Watching by a scan at intervals${f.reason ? `: ${f.reason}` : ''}`;
  return 'Watching';
}

/** Returns true iff `path` is `folder` or lies under it. */
function under(path, folder) {
  return folder === '/' ? path.startsWith('/') : path === folder || path.startsWith(`${folder}/`);
}

export class WatchedFolders {
  /**
   * @param els {button (in the folder browser), summary, note, list}
   * @param hooks {current(): the folder open in the browser, or '';
   *               confirm(title, text, okLabel): Promise<boolean>;
   *               say(...parts): the page's status line;
   *               whatItDoes(): what compression does, in a sentence or two;
   *               settleSeconds(): the saved watchSettleSeconds, or null;
   *               open(path): opens a folder in the browser;
   *               onPathsChange(): the folders on the list are others than before}
   */
  constructor(els, hooks) {
    this.els = els;
    this.hooks = hooks;
    this.folders = null; // the service's last answer, sorted by path
    this.live = false;
    this.reading = null;
    this.again = false;
    this.timer = 0;
    this.lateTimer = 0;
    this.busy = false; // a watch or unwatch is on its way

    els.button.addEventListener('click', () => {
      const path = hooks.current();
      if (!path) return;
      if (this.watched(path)) this.unwatch(path);
      else this.watch(path);
    });
    setInterval(() => {
      if (this.live && document.visibilityState === 'visible' && this.folders?.length) this.read();
    }, POLL_MS);
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') this.read();
    });
  }

  /** The paths watched, or listed to be watched. */
  paths() {
    return (this.folders ?? []).map((f) => f.path);
  }

  /** Returns the entry of `path` iff it is on the list. */
  watched(path) {
    return (this.folders ?? []).find((f) => f.path === path) ?? null;
  }

  /** The connection came or went: once back, the list is read again (the service may have restarted). */
  setLive(live) {
    this.live = live;
    if (live) this.read();
    this.render();
  }

  /**
   * An image of `path` was compressed or failed: the counts are read again
   * soon, once for many in a row. Images the page does not know yet may be
   * the watcher's: those count too.
   */
  imageDone(path) {
    if (!this.folders?.length) return;
    if (path !== null && !this.folders.some((f) => under(path, f.path))) return;
    // The service counts an image just after it announces it: a second
    // reading a little later sees a count the first one came too early for.
    if (!this.timer) {
      this.timer = setTimeout(() => {
        this.timer = 0;
        this.read();
      }, 500);
    }
    clearTimeout(this.lateTimer);
    this.lateTimer = setTimeout(() => this.read(), 2500);
  }

  /** Reads GET /watch (one at a time; a request during one runs after it). */
  async read() {
    if (!this.live) return;
    if (this.reading) {
      this.again = true;
      return;
    }
    this.reading = (async () => {
      try {
        do {
          this.again = false;
          this.show(await api.watched());
        } while (this.again);
      } catch (err) {
        if (this.live) this.els.note.textContent = `Could not read the watched folders: ${err.message}`;
      } finally {
        this.reading = null;
      }
    })();
  }

  show(folders) {
    const before = this.paths().join('\0');
    this.folders = folders;
    this.els.note.textContent = '';
    this.render();
    if (this.paths().join('\0') !== before) this.hooks.onPathsChange();
  }

  async watch(path) {
    const settle = this.hooks.settleSeconds();
    const ok = await this.hooks.confirm(['Watch ', nameNode(path), '?'], [
      'From now on, each PNG or JPEG image that appears or changes in ', nameNode(path),
      ' or its sub-folders is compressed by itself once it has stayed unchanged ' +
      (settle === null ? 'for a moment' : `for ${count(settle, 'second')}`) +
      ', so a file still being written or downloaded is left alone. The images already there are left as they ' +
      `are: “Compress this folder” compresses them. ${this.hooks.whatItDoes()}`], 'Watch');
    if (!ok) return;
    await this.change('Watching', () => api.watch([path]), ['Watching ', nameNode(path), '.']);
  }

  async unwatch(path) {
    // Nothing happens to any file: no confirmation, and a second click watches it again.
    await this.change('Stopping', () => api.unwatch([path]),
      ['Stopped watching ', nameNode(path), '; its images stay as they are.']);
  }

  async change(what, send, done) {
    if (this.busy) return;
    this.busy = true;
    this.render();
    try {
      this.show(await send());
      this.hooks.say(...done);
    } catch (err) {
      this.hooks.say(`${what} failed: ${err.message}`);
      this.read();
    } finally {
      this.busy = false;
      this.render();
    }
  }

  render() {
    this.renderButton();
    if (this.folders === null) return;
    const { els } = this;
    const on = this.folders.filter((f) => f.watching).length;
    const off = this.folders.length - on;
    const images = this.folders.reduce((n, f) => n + f.compressed, 0);
    els.summary.textContent = !this.folders.length
      ? 'None yet: open a folder and choose “Watch this folder”.'
      : `${count(on, 'folder')} watched` + (off ? `, ${off} not watched` : '') +
        `; ${count(images, 'image')} compressed by watching.`;
    els.list.replaceChildren(...this.folders.map((f) => this.item(f)));
  }

  /** The button for the folder open in the browser (called again whenever another one is opened). */
  renderButton() {
    const { els } = this;
    const path = this.hooks.current();
    const on = path ? this.watched(path) : null;
    els.button.disabled = !this.live || !path || this.busy || this.folders === null;
    els.button.textContent = on ? 'Stop watching this folder' : 'Watch this folder';
    if (path) {
      els.button.setAttribute('aria-label', `${on ? 'Stop watching' : 'Watch'} ${visibleText(path)}`);
    } else {
      els.button.removeAttribute('aria-label');
    }
  }

  item(f) {
    const name = document.createElement('bdi');
    // Cut in the middle: watched folders differ most at their ends.
    setMiddleCut(name, f.path, Math.min(20, Array.from(f.path).length));
    const open = el('button', { type: 'button', className: 'watched-name' }, name);
    open.setAttribute('aria-label', `Open ${visibleText(f.path)}`);
    open.addEventListener('click', () => this.hooks.open(f.path));
    const stop = el('button', { type: 'button', className: 'needs-service watched-stop', textContent: 'Stop' });
    stop.setAttribute('aria-label', `Stop watching ${visibleText(f.path)}`);
    stop.disabled = !this.live || this.busy;
    stop.addEventListener('click', () => this.unwatch(f.path));
    const state = el('span', { className: 'watched-state', textContent: stateText(f) });
    const details = [`${count(f.compressed, 'image')} compressed`];
    // While watched, "last watched" is now; otherwise it says since when nothing was seen.
    if (!f.watching) {
      details.push(f.lastWatched ? `last watched ${new Date(f.lastWatched).toLocaleString()}` : 'never watched yet');
    }
    const li = el('li', { className: 'watched-folder' }, open, state,
      el('span', { className: 'count', textContent: details.join(', ') }), stop);
    li.dataset.path = f.path;
    li.dataset.state = !f.watching ? 'off' : f.mode === 'scan' ? 'scan' : 'events';
    return li;
  }
}
