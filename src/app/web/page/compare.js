// The comparison of an image's original and compressed renderings: side by
// side or one over the other with a slider between them, fitted to the
// window or at 100 %.

import { imageUrl } from './api.js';
import { humanSize, nameNode, saving, visibleText } from './format.js';

export class Compare {
  constructor(els) {
    this.els = els;
    this.position = 50; // percent of the width that shows the original, in slider mode
    this.dragging = false;

    for (const input of els.modeInputs) input.addEventListener('change', () => this.layout());
    for (const input of els.zoomInputs) input.addEventListener('change', () => this.layout());
    els.close.addEventListener('click', () => els.dialog.close());
    els.dialog.addEventListener('close', () => this.unload());

    // The slider: dragged with a pointer anywhere on the picture, or moved
    // with the arrow keys on its handle.
    els.stage.addEventListener('pointerdown', (e) => {
      this.dragging = true;
      els.stage.setPointerCapture(e.pointerId);
      this.moveTo(e.clientX);
      els.handle.focus();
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

  /** Opens the comparison of `row`, which must be compressed (else there is no compressed rendering). */
  open(row) {
    const { els } = this;
    if (row.state !== 'compressed' || row.compressedSize === null) return;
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
    this.setPosition(50);
    this.layout();
    els.dialog.showModal();
  }

  showDims() {
    const img = this.els.originals[0];
    if (img.naturalWidth) this.els.dims.textContent = `${img.naturalWidth} × ${img.naturalHeight} pixels`;
  }

  unload() {
    for (const img of [...this.els.originals, ...this.els.compressed]) img.removeAttribute('src');
  }

  layout() {
    const { els } = this;
    const slider = els.modeInputs.find((i) => i.checked)?.value === 'slider';
    const actual = els.zoomInputs.find((i) => i.checked)?.value === 'actual';
    els.side.hidden = slider;
    els.sliderView.hidden = !slider;
    els.dialog.classList.toggle('actual', actual);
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
