// The progress of the current batch: the images queued since the last batch
// finished, counted as the command-line client counts a run, and shown as a
// line, a bar and, for screen readers, an announcement now and then.
//
// The batch (its images' IDs, when it started and, once done, when it ended)
// is kept in sessionStorage, so a reloaded page goes on counting the batch
// that was started, not only what the listing still shows pending.

import { clock, count, humanSize, saving } from './format.js';
import { isPending, sizeAfter } from './model.js';

const ANNOUNCE_EVERY_MS = 5000;
const BATCH_KEY = 'compress.batch';
// An estimate of the time left is shown once this much of the batch's bytes
// are done and this long has passed: before that it says nothing.
const ESTIMATE_AFTER_SHARE = 0.05;
const ESTIMATE_AFTER_MS = 3000;

export class Progress {
  constructor(model, els) {
    this.model = model;
    this.els = els; // {line, bar, live}
    this.ids = new Set(); // the batch's images
    this.paths = new Map(); // id -> path: a restarted service gives the IDs to other files
    this.start = 0; // Date.now() when the batch started
    this.end = 0; // Date.now() when it was shown done; 0 while it runs
    this.lastAnnounce = 0;
    this.announcedDone = false;
    this.timer = 0;
    this.ready = false; // the first listing is in: IDs not in it are gone
    this.load();
  }

  load() {
    try {
      const saved = JSON.parse(sessionStorage.getItem(BATCH_KEY) || 'null');
      if (saved && Array.isArray(saved.ids) && typeof saved.start === 'number') {
        for (const pair of saved.ids) {
          if (Array.isArray(pair) && typeof pair[0] === 'string' && typeof pair[1] === 'string') {
            this.ids.add(pair[0]);
            this.paths.set(pair[0], pair[1]);
          }
        }
        this.start = saved.start;
        this.end = typeof saved.end === 'number' ? saved.end : 0;
        this.announcedDone = this.end !== 0;
      }
    } catch {
      // Storage may be off: the batch then lasts as long as the page.
    }
  }

  save() {
    try {
      if (this.ids.size) {
        const ids = [...this.ids].map((id) => [id, this.paths.get(id) ?? '']);
        sessionStorage.setItem(BATCH_KEY, JSON.stringify({ ids, start: this.start, end: this.end }));
      } else {
        sessionStorage.removeItem(BATCH_KEY);
      }
    } catch {
      // As above.
    }
  }

  /**
   * Takes the images seen queued or starting into the batch, starting a new
   * batch when the last one was done. Once the model holds a listing of the
   * service, a batch's IDs it lacks (or that name other files) are gone.
   */
  update() {
    if (this.model.listed) this.ready = true;
    let changed = false;
    if (this.ready) {
      for (const id of this.ids) {
        const row = this.model.rows.get(id);
        if (!row || row.path !== this.paths.get(id)) {
          this.ids.delete(id);
          this.paths.delete(id);
          changed = true;
        }
      }
    }
    const fresh = [...this.model.takeStarted()].filter((id) => this.model.rows.has(id));
    // A new batch only once the last one was done: the starts of a batch's
    // own images and their outcomes can arrive together (a reloaded page, a
    // burst of fast jobs), which must not cut the batch short.
    if (fresh.length && (this.ids.size === 0 || this.end)) this.reset();
    for (const id of fresh) {
      this.ids.add(id);
      this.paths.set(id, this.model.rows.get(id).path);
    }
    if (fresh.length) {
      this.end = 0;
      this.announcedDone = false;
      changed = true;
    }
    if (changed) this.save();
    this.render();
  }

  reset() {
    this.ids = new Set();
    this.paths = new Map();
    this.start = Date.now();
    this.end = 0;
    this.lastAnnounce = 0;
    this.announcedDone = false;
  }

  totals() {
    const t = { images: 0, pending: 0, compressed: 0, notSmaller: 0, failed: 0, other: 0, restored: 0,
                interrupted: 0, before: 0, after: 0, bytesDone: 0, bytesLeft: 0 };
    for (const id of this.ids) {
      const row = this.model.rows.get(id);
      if (!row) continue;
      t.images++;
      if (isPending(row)) {
        t.pending++;
        t.bytesLeft += row.originalSize;
        continue;
      }
      t.bytesDone += row.originalSize;
      if (row.state === 'compressed') t.compressed++;
      else if (row.state === 'notSmaller') t.notSmaller++;
      else if (row.state === 'failed') t.failed++;
      else if (row.state === 'restored') t.restored++;
      else if (row.state === 'interrupted') t.interrupted++;
      else t.other++;
      t.before += row.originalSize;
      t.after += sizeAfter(row);
    }
    return t;
  }

  render() {
    const { line, bar } = this.els;
    if (!this.ready) return; // a kept batch is counted once the listing tells its images' states
    if (this.ids.size === 0 || this.totals().images === 0) {
      line.textContent = this.model.rows.size ? 'Nothing is being compressed.' : 'Nothing to compress yet.';
      bar.max = 1;
      bar.value = 0;
      this.stopTimer();
      return;
    }
    const t = this.totals();
    const finished = t.images - t.pending;
    if (t.pending === 0 && !this.end) {
      this.end = Date.now();
      this.save();
    }
    const now = this.end || Date.now();
    const elapsed = Math.max(0, now - this.start);
    const sizes = `${humanSize(t.before)} → ${humanSize(t.after)} (${saving(t.before, t.after)} saved)`;
    let outcomes = `${t.failed} failed`;
    if (t.notSmaller) outcomes += `, ${t.notSmaller} not smaller`;
    if (t.interrupted) outcomes += `, ${t.interrupted} interrupted`;
    if (t.restored) outcomes += `, ${t.restored} restored since`;
    let text;
    if (t.pending === 0) {
      // Done counts what was compressed: a batch that failed throughout is not "3/3".
      text = `Done: ${t.compressed}/${count(t.images, 'image')} compressed  ${sizes}  ${outcomes}  in ${clock(elapsed / 1000)}`;
      this.stopTimer();
    } else {
      text = `${finished}/${count(t.images, 'image')}  ${sizes}  ${outcomes}  ${clock(elapsed / 1000)} elapsed`;
      const left = this.estimate(t, elapsed);
      if (left !== null) text += left < 10000 ? ', a few seconds left' : `, ~${clock(left / 1000)} left`;
      this.startTimer();
    }
    line.textContent = text;
    bar.max = Math.max(1, t.images);
    bar.value = finished;
    this.announce(t, finished);
  }

  // The time left, in ms, from the bytes done so far against the bytes left
  // (images differ in size by orders of magnitude), or null while too little
  // is done for a figure to mean anything.
  estimate(t, elapsed) {
    const total = t.bytesDone + t.bytesLeft;
    if (t.bytesDone <= 0 || total <= 0 || elapsed < ESTIMATE_AFTER_MS) return null;
    if (t.bytesDone / total < ESTIMATE_AFTER_SHARE) return null;
    return (elapsed * t.bytesLeft) / t.bytesDone;
  }

  // The live region gets a short sentence every few seconds and at the end,
  // not one per event, which a screen reader could not keep up with.
  announce(t, finished) {
    const now = Date.now();
    if (t.pending === 0) {
      if (this.announcedDone) return;
      this.announcedDone = true;
      this.els.live.textContent = `Done: ${t.compressed} of ${count(t.images, 'image')} compressed, ` +
        `${t.failed} failed, ${humanSize(Math.max(0, t.before - t.after))} saved.`;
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
