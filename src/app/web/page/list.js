// The table of images. Only the rows in view (and a few around them) exist in
// the document, between two spacer rows that stand for the others, so that
// thousands of images cost what one screen costs; thumbnails are requested
// only for the rows that exist.

import { imageUrl } from './api.js';
import { humanSize, keepOfName, saving, setMiddleCut, setName, visibleText } from './format.js';
import { STATE_LABELS, STATES, isPending, savedShare, sizeAfter } from './model.js';

const ROW_HEIGHT = 56; // px; the same as --row-height in style.css
const OVERSCAN = 6; // rows rendered above and below the view

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

const SORTS = {
  name: (a, b) => collator.compare(a.name, b.name) || collator.compare(a.folder, b.folder) || cmpText(a.path, b.path),
  size: (a, b) => a.originalSize - b.originalSize,
  saving: (a, b) => (savedShare(a) ?? -Infinity) - (savedShare(b) ?? -Infinity),
};

function cmpText(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  Object.assign(e, props);
  e.append(...children);
  return e;
}

export class ImageList {
  /**
   * @param els {scroll, table, body, selectAll, filter, empty, sortButtons}
   * @param onCompare called with a row whose comparison is asked for
   * @param onSelection called when the selection changes
   * @param folderText the short form of a folder's path to show (the full one is in its title)
   * @param emptyText what to say when the list holds no image at all
   */
  constructor(model, els, { onCompare, onSelection, folderText, emptyText }) {
    this.model = model;
    this.els = els;
    this.onCompare = onCompare;
    this.onSelection = onSelection;
    this.folderText = folderText;
    this.emptyText = emptyText;
    this.anchor = null; // the row last ticked or unticked: a Shift-click selects from there
    this.sortKey = 'name';
    this.sortDir = 1;
    this.filter = 'all';
    this.selected = new Set();
    this.view = [];
    this.viewVersion = -1; // the model version `view` was made from
    this.rowEls = new Map(); // id -> {tr, rev, cells}
    this.top = el('tr', { className: 'spacer' });
    this.bottom = el('tr', { className: 'spacer' });
    this.top.setAttribute('aria-hidden', 'true');
    this.bottom.setAttribute('aria-hidden', 'true');
    this.top.append(el('td', { colSpan: 9 }));
    this.bottom.append(el('td', { colSpan: 9 }));
    els.body.append(this.top, this.bottom);
    this.frame = 0;

    els.scroll.addEventListener('scroll', () => this.schedule(), { passive: true });
    new ResizeObserver(() => this.schedule()).observe(els.scroll);
    for (const button of els.sortButtons) {
      button.addEventListener('click', () => this.sortBy(button.dataset.sort));
    }
    els.filter.addEventListener('change', () => {
      this.filter = els.filter.value;
      this.viewVersion = -1;
      els.scroll.scrollTop = 0;
      // What is selected is what is shown: the rows the filter hides leave
      // the selection now, not when an action would act on them unseen.
      this.makeView();
      this.onSelection();
      this.schedule();
    });
    els.selectAll.addEventListener('change', () => {
      for (const row of this.view) {
        if (els.selectAll.checked) this.selected.add(row.id);
        else this.selected.delete(row.id);
      }
      this.refreshChecks();
      this.onSelection();
    });
  }

  sortBy(key) {
    if (this.sortKey === key) {
      this.sortDir = -this.sortDir;
    } else {
      this.sortKey = key;
      this.sortDir = key === 'name' ? 1 : -1; // biggest and best saving first
    }
    for (const button of this.els.sortButtons) {
      const th = button.closest('th');
      const on = button.dataset.sort === this.sortKey;
      th.setAttribute('aria-sort', on ? (this.sortDir > 0 ? 'ascending' : 'descending') : 'none');
    }
    this.viewVersion = -1;
    this.schedule();
  }

  /** Fills every row again at the next frame (how folders are shown changed). */
  invalidate() {
    for (const entry of this.rowEls.values()) entry.rev = -1;
    this.schedule();
  }

  /** Renders at the next frame; many changes in one frame render once. */
  schedule() {
    if (!this.frame) this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.render();
    });
  }

  /** The selected images, in the order shown; every one of them is in view of the filter. */
  selectedRows() {
    this.makeView();
    return this.view.filter((r) => this.selected.has(r.id));
  }

  /** The rows the filter shows, in the order shown. */
  shownRows() {
    this.makeView();
    return this.view;
  }

  makeView() {
    if (this.viewVersion === this.model.version) return;
    this.viewVersion = this.model.version;
    const rows = [...this.model.rows.values()];
    const shown = this.filter === 'all' ? rows : rows.filter((r) => r.state === this.filter);
    const cmp = SORTS[this.sortKey];
    const dir = this.sortDir;
    shown.sort((a, b) => dir * cmp(a, b) || cmpText(a.id, b.id));
    this.view = shown;

    const counts = Object.fromEntries(STATES.map((s) => [s, 0]));
    for (const r of rows) counts[r.state]++;
    for (const option of this.els.filter.options) {
      const n = option.value === 'all' ? rows.length : counts[option.value];
      option.textContent = `${option.dataset.label} (${n})`;
    }
    // A row that left the view (removed, or no longer of the filter's state) leaves the selection.
    const inView = new Set(shown.map((r) => r.id));
    for (const id of this.selected) {
      if (!inView.has(id)) this.selected.delete(id);
    }
    if (this.anchor !== null && !inView.has(this.anchor)) this.anchor = null;
  }

  render() {
    this.makeView();
    const { scroll, table, body, empty } = this.els;
    const total = this.view.length;
    table.setAttribute('aria-rowcount', String(total + 1));
    empty.hidden = total !== 0;
    if (total === 0) {
      const label = this.els.filter.selectedOptions[0]?.dataset.label ?? '';
      empty.textContent = this.model.rows.size === 0 ? this.emptyText()
        : `No image here is “${label}”: ${this.model.rows.size} ${this.model.rows.size === 1 ? 'is' : 'are'} in other states. ` +
          'Choose “All” to see them.';
    }

    const headerHeight = table.tHead.offsetHeight;
    const viewTop = Math.max(0, scroll.scrollTop - headerHeight);
    const first = Math.max(0, Math.floor(viewTop / ROW_HEIGHT) - OVERSCAN);
    const last = Math.min(total, Math.ceil((viewTop + scroll.clientHeight) / ROW_HEIGHT) + OVERSCAN);
    this.top.firstChild.style.height = `${first * ROW_HEIGHT}px`;
    this.bottom.firstChild.style.height = `${(total - last) * ROW_HEIGHT}px`;
    this.top.hidden = first === 0;
    this.bottom.hidden = last === total;

    const wanted = [];
    const keep = new Set();
    for (let i = first; i < last; i++) {
      const row = this.view[i];
      let entry = this.rowEls.get(row.id);
      if (!entry) {
        entry = this.makeRow(row);
        this.rowEls.set(row.id, entry);
      }
      if (entry.rev !== row.rev || entry.row !== row) this.fillRow(entry, row);
      entry.tr.setAttribute('aria-rowindex', String(i + 2));
      wanted.push(entry.tr);
      keep.add(row.id);
    }
    for (const [id, entry] of this.rowEls) {
      if (!keep.has(id)) {
        entry.tr.remove();
        this.rowEls.delete(id);
      }
    }
    // Only rows out of place move, so a focused control in a row that stays keeps its focus.
    let at = this.top.nextSibling;
    for (const tr of wanted) {
      if (at === tr) {
        at = at.nextSibling;
      } else {
        body.insertBefore(tr, at);
      }
    }
    this.refreshChecks();
  }

  makeRow(row) {
    const check = el('input', { type: 'checkbox' });
    check.addEventListener('click', (e) => {
      const id = entry.row.id;
      const on = check.checked;
      const from = e.shiftKey && this.anchor !== null ? this.view.findIndex((r) => r.id === this.anchor) : -1;
      const to = this.view.findIndex((r) => r.id === id);
      if (from >= 0 && to >= 0) {
        // Shift: every row shown between the last one ticked and this one takes this one's state.
        for (let i = Math.min(from, to); i <= Math.max(from, to); i++) {
          if (on) this.selected.add(this.view[i].id);
          else this.selected.delete(this.view[i].id);
        }
      } else if (on) {
        this.selected.add(id);
      } else {
        this.selected.delete(id);
      }
      this.anchor = id;
      this.refreshChecks();
      this.onSelection();
    });
    const thumb = el('img', { alt: '', width: 48, height: 48, loading: 'lazy', decoding: 'async' });
    thumb.addEventListener('error', () => thumb.classList.add('broken'));
    const compare = el('button', { type: 'button', className: 'compare-button', textContent: 'Compare' });
    compare.addEventListener('click', () => this.onCompare(entry.row));
    const folderShort = el('bdi', { className: 'file-folder' });
    folderShort.setAttribute('aria-hidden', 'true');
    const cells = {
      check,
      thumb,
      name: el('bdi', { className: 'file-name' }),
      // Narrow windows fold the secondary columns into a line under the name.
      meta: el('span', { className: 'meta' }),
      folderShort,
      folderFull: el('span', { className: 'visually-hidden folder-full' }),
      state: el('span', { className: 'state' }),
      error: el('span', { className: 'code' }),
      reason: el('span', { className: 'reason' }),
      before: el('td', { className: 'num before' }),
      after: el('td', { className: 'num after' }),
      saving: el('td', { className: 'num saving' }),
      compare,
    };
    cells.meta.setAttribute('aria-hidden', 'true');
    const tr = el('tr', {},
      el('td', { className: 'select' }, check),
      el('td', { className: 'thumb' }, thumb),
      el('th', { scope: 'row', className: 'name-cell' }, cells.name, cells.meta),
      el('td', { className: 'folder-cell' }, cells.folderShort, cells.folderFull),
      el('td', { className: 'state-cell' }, cells.state, cells.error, cells.reason),
      cells.before, cells.after, cells.saving,
      el('td', { className: 'actions' }, compare));
    const entry = { tr, cells, rev: -1, row };
    return entry;
  }

  // Names come from the user's disk: they are only ever set as text, each
  // isolated, with the characters that would disguise them shown.
  fillRow(entry, row) {
    const c = entry.cells;
    entry.row = row;
    entry.rev = row.rev;
    entry.tr.dataset.id = row.id;
    entry.tr.dataset.state = row.state;
    c.check.setAttribute('aria-label', `Select ${visibleText(row.name)}`);
    setMiddleCut(c.name, row.name, keepOfName(row.name));
    c.name.title = visibleText(row.path);
    const short = this.folderText(row.folder);
    setName(c.folderShort, short);
    c.folderShort.title = visibleText(row.folder);
    c.folderFull.textContent = visibleText(row.folder);
    c.state.textContent = STATE_LABELS[row.state] ?? row.state;
    c.error.textContent = row.error;
    c.error.hidden = !row.error;
    c.reason.textContent = row.reason ? visibleText(row.reason) : '';
    c.reason.title = c.reason.textContent;
    c.reason.hidden = !row.reason;
    c.before.textContent = humanSize(row.originalSize);
    const compressed = row.state === 'compressed' && row.compressedSize !== null;
    c.after.textContent = compressed ? humanSize(sizeAfter(row)) : '–';
    c.saving.textContent = compressed ? saving(row.originalSize, row.compressedSize) : '–';
    const sizes = compressed ? `${c.before.textContent} → ${c.after.textContent} (${c.saving.textContent})`
      : c.before.textContent;
    c.meta.textContent = `${visibleText(short)} · ${c.state.textContent}${row.reason ? `: ${visibleText(row.reason)}` : ''}` +
      ` · ${sizes}`;
    c.compare.disabled = !compressed;
    c.compare.setAttribute('aria-label', `Compare ${visibleText(row.name)}`);
    // A thumbnail request would wait for a running compression, holding one
    // of the few connections the browser opens to the service; an
    // interrupted one is shown while the service cannot be reached.
    if (!isPending(row) && row.state !== 'interrupted') {
      const src = imageUrl(row, 'thumbnail');
      if (c.thumb.getAttribute('src') !== src) {
        c.thumb.classList.remove('broken');
        c.thumb.src = src;
      }
    }
  }

  refreshChecks() {
    for (const entry of this.rowEls.values()) entry.cells.check.checked = this.selected.has(entry.row.id);
    this.refreshSelectAll();
  }

  refreshSelectAll() {
    const n = this.view.filter((r) => this.selected.has(r.id)).length;
    this.els.selectAll.checked = n > 0 && n === this.view.length;
    this.els.selectAll.indeterminate = n > 0 && n < this.view.length;
  }
}
