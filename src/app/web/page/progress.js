// The progress of the current batch: the images queued since the last batch
// finished, counted as the command-line client counts a run, and shown as a
// line, a bar and, for screen readers, an announcement now and then.

import { clock, count, humanSize, saving } from './format.js';
import { isPending, sizeAfter } from './model.js';

const ANNOUNCE_EVERY_MS = 5000;

export class Progress {
  constructor(model, els) {
    this.model = model;
    this.els = els; // {line, bar, live}
    this.ids = new Set(); // the batch's images
    this.waitedFor = new Set(); // those seen pending: their outcomes are the rate's base
    this.start = 0;
    this.lastAnnounce = 0;
    this.announcedDone = false;
    this.doneShown = false; // the line last said the batch was done
    this.timer = 0;
  }

  /** Takes the images seen queued or starting into the batch, starting a new batch when the last one was done. */
  update() {
    for (const id of this.ids) {
      if (!this.model.rows.has(id)) {
        this.ids.delete(id);
        this.waitedFor.delete(id);
      }
    }
    const fresh = [...this.model.takeStarted()].filter((id) => this.model.rows.has(id));
    // A new batch only once the last one was shown done: the starts of a
    // batch's own images and their outcomes can arrive together (a reloaded
    // page, a burst of fast jobs), which must not cut the batch short.
    if (fresh.length && (this.ids.size === 0 || this.doneShown)) this.reset();
    for (const id of fresh) {
      this.ids.add(id);
      this.waitedFor.add(id);
    }
    this.render();
  }

  reset() {
    this.ids = new Set();
    this.waitedFor = new Set();
    this.start = performance.now();
    this.lastAnnounce = 0;
    this.announcedDone = false;
    this.doneShown = false;
  }

  totals() {
    const t = { images: 0, pending: 0, compressed: 0, notSmaller: 0, failed: 0, idle: 0, finishedWaited: 0,
                before: 0, after: 0 };
    for (const id of this.ids) {
      const row = this.model.rows.get(id);
      if (!row) continue;
      t.images++;
      if (isPending(row)) {
        t.pending++;
        continue;
      }
      if (row.state === 'compressed') t.compressed++;
      else if (row.state === 'notSmaller') t.notSmaller++;
      else if (row.state === 'failed') t.failed++;
      else t.idle++;
      if (this.waitedFor.has(id)) t.finishedWaited++;
      t.before += row.originalSize;
      t.after += sizeAfter(row);
    }
    return t;
  }

  render() {
    const { line, bar, live } = this.els;
    if (this.ids.size === 0) {
      line.textContent = this.model.rows.size ? 'Nothing is being compressed.' : 'Nothing to compress yet.';
      bar.max = 1;
      bar.value = 0;
      this.stopTimer();
      return;
    }
    const t = this.totals();
    const finished = t.images - t.pending;
    const elapsed = (performance.now() - this.start) / 1000;
    let text = `${finished}/${t.images} images  ${humanSize(t.before)} → ${humanSize(t.after)} ` +
      `(${saving(t.before, t.after)} saved)  ${t.failed} failed`;
    if (t.notSmaller) text += `  ${t.notSmaller} not smaller`;
    this.doneShown = t.pending === 0;
    if (t.pending === 0) {
      text = `Done: ${text}  in ${clock(elapsed)}`;
      this.stopTimer();
    } else {
      text += `  ${clock(elapsed)} elapsed`;
      // The rate comes from the images this page waited for.
      if (t.finishedWaited > 0) text += `, ~${clock((elapsed * t.pending) / t.finishedWaited)} left`;
      this.startTimer();
    }
    line.textContent = text;
    bar.max = Math.max(1, t.images);
    bar.value = finished;
    this.announce(t, finished);
  }

  // The live region gets a short sentence every few seconds and at the end,
  // not one per event, which a screen reader could not keep up with.
  announce(t, finished) {
    const now = performance.now();
    if (t.pending === 0) {
      if (this.announcedDone) return;
      this.announcedDone = true;
      this.els.live.textContent = `Done: ${finished} of ${count(t.images, 'image')} finished, ${t.failed} failed, ` +
        `${humanSize(Math.max(0, t.before - t.after))} saved.`;
      return;
    }
    if (now - this.lastAnnounce < ANNOUNCE_EVERY_MS) return;
    this.lastAnnounce = now;
    this.els.live.textContent = `${finished} of ${count(t.images, 'image')} finished, ${t.failed} failed.`;
  }

  startTimer() {
    if (!this.timer) this.timer = setInterval(() => this.render(), 1000);
  }

  stopTimer() {
    clearInterval(this.timer);
    this.timer = 0;
  }
}
