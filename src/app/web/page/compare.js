// The comparison of an image's original and compressed renderings: side by
// side or one over the other with a slider between them, fitted to the
// window or at 100 %; previous and next go through the compressed images the
// list shows, and the image can be restored from here. It says which settings
// made the compressed file and, when the saved ones are other, offers to
// restore it and compress it again with those.

import { imageUrl } from './api.js';
import { humanSize, nameNode, saving, visibleText } from './format.js';
import { settingsUnknown } from './model.js';
import { describe } from './settings.js';

export class Compare {
  /**
   * @param els the dialog's elements
   * @param rows returns the compressed rows to step through, in the list's order
   * @param onRestore called with the row to restore (it confirms first)
   * @param onRedo called with the row to restore and compress again (it confirms first)
   * @param madeOtherwise returns true iff the row's file was made with other settings than the saved ones
   * @param needSettings reads the settings of the rows compressed since the last listing
   * @param canAct returns false while the service cannot be reached
   */
  constructor(els, { rows, onRestore, onRedo, madeOtherwise, needSettings, canAct }) {
    this.els = els;
    this.rows = rows;
    this.onRestore = onRestore;
    this.onRedo = onRedo;
    this.madeOtherwise = madeOtherwise;
    this.needSettings = needSettings;
    this.canAct = canAct;
    this.row = null;
    this.position = 50; // percent of the width that shows the original, in slider mode
    this.dragging = false;
    this.pan = null; // {x, y, left, top, pane} while the picture is dragged at 100 %

    for (const input of els.modeInputs) input.addEventListener('change', () => this.layout(true));
    for (const input of els.zoomInputs) input.addEventListener('change', () => this.layout(true));
    els.close.addEventListener('click', () => els.dialog.close());
    els.dialog.addEventListener('close', () => this.unload());
    els.prev.addEventListener('click', () => this.step(-1));
    els.next.addEventListener('click', () => this.step(1));
    els.restore.addEventListener('click', () => this.act(this.onRestore));
    els.redo.addEventListener('click', () => this.act(this.onRedo));
    // The arrow keys step through the images, except on the slider's handle,
    // which they move.
    els.dialog.addEventListener('keydown', (e) => {
      if (e.target === els.handle || e.target.matches?.('input')) return;
      if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
        e.preventDefault();
        this.step(e.key === 'ArrowLeft' ? -1 : 1);
      }
    });

    // The slider: dragged with a pointer on the picture when it fits the
    // window, or by its handle; moved with the arrow keys on its handle. At
    // 100 % a drag elsewhere pans the picture.
    els.stage.addEventListener('pointerdown', (e) => {
      if (this.actual() && e.target !== els.handle) return; // the pane pans
      this.dragging = true;
      els.stage.setPointerCapture(e.pointerId);
      this.moveTo(e.clientX);
      els.handle.focus();
      e.stopPropagation();
    });
    els.stage.addEventListener('pointermove', (e) => {
      if (this.dragging) this.moveTo(e.clientX);
    });
    const stop = () => {
      this.dragging = false;
    };
    els.stage.addEventListener('pointerup', stop);
    els.stage.addEventListener('pointercancel', stop);
    els.handle.addEventListener('keydown', (e) => {
      const step = e.shiftKey ? 10 : 1;
      const moves = {
        ArrowLeft: -step, ArrowDown: -step, ArrowRight: step, ArrowUp: step, PageDown: -10, PageUp: 10,
        Home: -100, End: 100,
      };
      if (!(e.key in moves)) return;
      e.preventDefault();
      this.setPosition(this.position + moves[e.key]);
    });

    for (const pane of [...els.panes, els.sliderPane]) {
      pane.addEventListener('pointerdown', (e) => {
        if (!this.actual() || this.dragging) return;
        this.pan = { x: e.clientX, y: e.clientY, left: pane.scrollLeft, top: pane.scrollTop, pane };
        pane.setPointerCapture(e.pointerId);
        pane.classList.add('panning');
        e.preventDefault(); // no image drag-and-drop
      });
      pane.addEventListener('pointermove', (e) => {
        if (this.pan?.pane !== pane) return;
        pane.scrollLeft = this.pan.left - (e.clientX - this.pan.x);
        pane.scrollTop = this.pan.top - (e.clientY - this.pan.y);
      });
      const end = () => {
        if (this.pan?.pane === pane) this.pan = null;
        pane.classList.remove('panning');
      };
      pane.addEventListener('pointerup', end);
      pane.addEventListener('pointercancel', end);
    }

    // At 100 % the two panes of the side-by-side view scroll together.
    const [left, right] = els.panes;
    let syncing = false;
    const follow = (from, to) => () => {
      if (syncing) return;
      syncing = true;
      to.scrollLeft = from.scrollLeft;
      to.scrollTop = from.scrollTop;
      requestAnimationFrame(() => {
        syncing = false;
      });
    };
    left.addEventListener('scroll', follow(left, right), { passive: true });
    right.addEventListener('scroll', follow(right, left), { passive: true });
  }

  // Restores (and maybe compresses again) the image shown; once it is no
  // longer compressed, on to the image that takes its place, or done.
  async act(action) {
    const { els } = this;
    const row = this.row;
    if (!row) return;
    const at = this.rows().findIndex((r) => r.id === row.id);
    // True when the action says it acted: an image compressed again may be
    // compressed once more by the time it returns.
    const acted = (await action(row)) === true;
    if (!els.dialog.open || this.row !== row || (!acted && row.state === 'compressed')) {
      this.refreshButtons();
      return;
    }
    const rows = this.rows();
    const still = rows.findIndex((r) => r.id === row.id);
    const next = still >= 0 ? rows[still + 1] : rows[Math.min(Math.max(at, 0), rows.length - 1)];
    if (next) {
      this.show(next);
      this.layout(true);
    } else {
      els.dialog.close();
    }
  }

  /** What the page knows changed (the listing, the saved settings): the text and buttons follow. */
  refresh() {
    if (this.els.dialog.open && this.row) this.refreshButtons();
  }

  actual() {
    return this.els.zoomInputs.find((i) => i.checked)?.value === 'actual';
  }

  /** Opens the comparison of `row`, which must be compressed (else there is no compressed rendering). */
  open(row) {
    const { els } = this;
    if (row.state !== 'compressed' || row.compressedSize === null) return;
    this.show(row);
    if (!els.dialog.open) els.dialog.showModal();
    this.layout(true);
  }

  show(row) {
    const { els } = this;
    this.row = row;
    els.title.replaceChildren(nameNode(row.name));
    els.title.title = visibleText(row.path);
    els.sizes.textContent = `Original ${humanSize(row.originalSize)} → compressed ${humanSize(row.compressedSize)} ` +
      `(${saving(row.originalSize, row.compressedSize)} saved)`;
    els.dims.textContent = '';
    const original = imageUrl(row, 'original');
    const compressed = imageUrl(row, 'compressed');
    for (const img of els.originals) img.src = original;
    for (const img of els.compressed) img.src = compressed;
    els.originals[0].addEventListener('load', () => this.showDims(), { once: true });
    // Once the pictures have their size, the view at 100 % is centred again.
    for (const img of [...els.originals, ...els.compressed]) {
      img.addEventListener('load', () => this.center(), { once: true });
    }
    this.setPosition(50);
    this.refreshButtons();
    if (settingsUnknown(row)) this.needSettings();
  }

  /** Steps `by` images through the list's compressed ones. */
  step(by) {
    const rows = this.rows();
    if (!this.row || !rows.length) return;
    const at = rows.findIndex((r) => r.id === this.row.id);
    const next = rows[at < 0 ? 0 : at + by];
    if (!next) return;
    this.show(next);
    this.layout(true);
  }

  /** The row shown changed (restored, say): what the buttons can do changes with it. */
  refreshButtons() {
    const { els } = this;
    const rows = this.rows();
    const at = this.row ? rows.findIndex((r) => r.id === this.row.id) : -1;
    els.prev.disabled = at <= 0;
    els.next.disabled = at < 0 ? !rows.length : at >= rows.length - 1;
    const restorable = this.row?.state === 'compressed' && this.row.compressedSize !== null;
    els.restore.disabled = !restorable || !this.canAct();
    const made = this.row?.settings;
    const otherwise = !!this.row && this.madeOtherwise(this.row);
    const text = !restorable ? '' : made ? `Compressed with: ${describe(made)}.` +
      (otherwise ? ' The saved settings are other ones: restore and compress again to apply them.' : '')
      : 'Reading the settings it was compressed with…';
    if (els.settings.textContent !== text) els.settings.textContent = text;
    els.redo.hidden = !otherwise;
    els.redo.disabled = !otherwise || !this.canAct();
  }

  showDims() {
    const img = this.els.originals[0];
    if (img.naturalWidth) this.els.dims.textContent = `${img.naturalWidth} × ${img.naturalHeight} pixels`;
  }

  unload() {
    this.row = null;
    for (const img of [...this.els.originals, ...this.els.compressed]) img.removeAttribute('src');
  }

  layout(recenter = false) {
    const { els } = this;
    const slider = els.modeInputs.find((i) => i.checked)?.value === 'slider';
    els.side.hidden = slider;
    els.sliderView.hidden = !slider;
    els.dialog.classList.toggle('actual', this.actual());
    if (recenter) this.center();
  }

  // At 100 % each pane is scrolled so that the middle of the picture (where
  // the slider's divider starts) is in the middle of the view.
  center() {
    if (!this.actual()) return;
    for (const pane of [...this.els.panes, this.els.sliderPane]) {
      pane.scrollLeft = Math.max(0, (pane.scrollWidth - pane.clientWidth) / 2);
      pane.scrollTop = Math.max(0, (pane.scrollHeight - pane.clientHeight) / 2);
    }
  }

  moveTo(clientX) {
    const box = this.els.stage.getBoundingClientRect();
    if (box.width > 0) this.setPosition(((clientX - box.left) / box.width) * 100);
  }

  setPosition(percent) {
    const p = Math.round(Math.min(100, Math.max(0, percent)));
    this.position = p;
    const { els } = this;
    // The compressed rendering lies over the original and shows right of the handle.
    els.overlay.style.clipPath = `inset(0 0 0 ${p}%)`;
    els.handle.style.left = `${p}%`;
    els.handle.setAttribute('aria-valuenow', String(p));
    els.handle.setAttribute('aria-valuetext', `${p}% original, ${100 - p}% compressed`);
  }
}
