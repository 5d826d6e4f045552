// What the page knows of the service's images: one row per registered image,
// kept current from the listing and the events.
//
// Rules (those of the command-line client): events of an ID the page does not
// know yet are held until the image shows up (an include's reply can come
// after its first events); a listing is the truth at the moment it was made,
// so the events received while it was being fetched are applied again on top
// of it, in the order they came.

// `interrupted` is the page's own: an image that was compressing when the
// connection to the service dropped. A job cut off by a stop leaves the file
// as it was; the listing read once the page reconnects says where it stands.
export const STATES = ['waiting', 'compressing', 'compressed', 'failed', 'notSmaller', 'restored', 'idle',
  'interrupted'];

export const STATE_LABELS = {
  waiting: 'Waiting',
  compressing: 'Compressing',
  compressed: 'Compressed',
  failed: 'Failed',
  notSmaller: 'Not smaller',
  restored: 'Restored',
  idle: 'Not compressed',
  interrupted: 'Interrupted, unchanged',
};

/** Returns true iff the image is queued or being compressed. */
export function isPending(row) {
  return row.state === 'waiting' || row.state === 'compressing';
}

/** Returns true iff the image's file is the compressed one, so its original can be put back. */
export function isRestorable(row) {
  return row.compressedSize !== null && !isPending(row);
}

/** Returns true iff the image may be queued for compression (it is not compressed, nor on its way). */
export function isCompressible(row) {
  return ['failed', 'notSmaller', 'restored', 'idle', 'interrupted'].includes(row.state);
}

/** Returns true iff the image is compressed but the listing has not said with which settings yet. */
export function settingsUnknown(row) {
  return row.state === 'compressed' && row.compressedSize !== null && row.settings === null;
}

/** The size of the file now. */
export function sizeAfter(row) {
  return row.compressedSize ?? row.originalSize;
}

/** The share saved, 0..1, or null when the image is not compressed. */
export function savedShare(row) {
  if (row.state !== 'compressed' || row.compressedSize === null || row.originalSize <= 0) return null;
  return (row.originalSize - row.compressedSize) / row.originalSize;
}

const MAX_HELD = 20000;

export class Model extends EventTarget {
  constructor() {
    super();
    /** @type {Map<string, object>} id -> row */
    this.rows = new Map();
    this.held = []; // {event, seq}: events of IDs not known yet
    this.seq = 0; // number of events received so far
    this.recording = null; // events received while a listing is fetched
    this.version = 0; // bumped on every change
    this.started = new Set(); // images seen queued or starting since takeStarted
    this.doubtful = false; // an event left a state only the listing can settle
    this.listed = false; // a listing of the service has been read
  }

  /** The images seen queued or starting since the last call: a batch's members. */
  takeStarted() {
    const ids = this.started;
    this.started = new Set();
    return ids;
  }

  // Adds a row made from an image object of the service.
  addRow(file) {
    const row = Model.rowOf(file);
    this.rows.set(row.id, row);
    if (isPending(row)) this.started.add(row.id);
    return row;
  }

  changed() {
    this.version++;
    this.dispatchEvent(new Event('change'));
  }

  /** A row from an image object of the service. */
  static rowOf(file) {
    const slash = file.path.lastIndexOf('/');
    return {
      id: file.id,
      path: file.path,
      name: file.path.slice(slash + 1),
      folder: slash > 0 ? file.path.slice(0, slash) : '/',
      originalSize: file.originalSize,
      compressedSize: file.compressedSize ?? null,
      state: file.state ?? (file.compressedSize !== undefined ? 'compressed' : 'waiting'),
      error: file.error ?? '',
      reason: file.reason ?? '',
      // The settings that made the compressed file; null when not known yet
      // (an event says an image was compressed, not with what).
      settings: file.settings ?? null,
      rev: 0, // bumped whenever the row changes
    };
  }

  /** Takes one event from the stream. Returns false iff it was held. */
  onEvent(event) {
    this.seq++;
    if (this.recording) this.recording.push(event);
    const known = this.apply(event);
    if (!known) {
      this.held.push({ event, seq: this.seq });
      if (this.held.length > MAX_HELD) this.held.splice(0, this.held.length - MAX_HELD);
    }
    if (known) this.changed();
    return known;
  }

  apply(event) {
    const row = this.rows.get(event.id);
    if (!row) return false;
    switch (event.event) {
      case 'COMPRESS_START':
        row.state = 'compressing';
        row.error = '';
        row.reason = '';
        this.started.add(row.id);
        break;
      case 'COMPRESS_SUCCESS':
        row.state = 'compressed';
        row.compressedSize = event.compressedSize;
        row.settings = null;
        row.error = '';
        row.reason = '';
        break;
      case 'COMPRESS_FAILED':
        row.state = event.error === 'COMPRESS_LARGER' ? 'notSmaller' : 'failed';
        row.error = event.error || 'COMPRESS_FAILED';
        // The event has no reason: the listing has it.
        if (row.state === 'failed') this.doubtful = true;
        if (event.error === 'COMPRESS_LARGER') row.compressedSize = null;
        // A failure of an image that was compressed: queued again (the job
        // refused; the file is still the compressed one), or an original an
        // earlier run could not put back. Only the listing tells which.
        if (row.compressedSize !== null) this.doubtful = true;
        break;
      default:
        return true;
    }
    row.rev++;
    return true;
  }

  /** Adds the images an include registered, then the events already held for them. */
  addFiles(files) {
    for (const file of files) {
      if (!this.rows.has(file.id)) this.addRow(file);
    }
    this.applyHeld(() => true);
    this.changed();
  }

  // Applies, in order, the held events of rows now known; the others stay
  // held unless `keep` says no.
  applyHeld(keep) {
    const still = [];
    for (const h of this.held) {
      if (!this.apply(h.event) && keep(h)) still.push(h);
    }
    this.held = still;
  }

  /** Returns true iff the listing must be read: events of unknown images are held, or a state is in doubt. */
  needsListing() {
    return this.held.length > 0 || this.doubtful;
  }

  /**
   * Replaces what the page knows by the listing `fetchListing()` returns.
   * Events received while it is fetched are applied on top of it again.
   */
  async sync(fetchListing) {
    const log = [];
    const startSeq = this.seq;
    this.recording = log;
    let files;
    try {
      files = await fetchListing();
    } finally {
      if (this.recording === log) this.recording = null;
    }
    const seen = new Set();
    const touched = [];
    for (const file of files) {
      seen.add(file.id);
      const fresh = Model.rowOf(file);
      const row = this.rows.get(file.id);
      if (!row) {
        this.rows.set(file.id, fresh);
        touched.push(fresh);
      } else if (['path', 'originalSize', 'compressedSize', 'state', 'error', 'reason'].some((k) => row[k] !== fresh[k]) ||
        JSON.stringify(row.settings) !== JSON.stringify(fresh.settings)) {
        // (A restarted service gives the same IDs to other files.)
        Object.assign(row, fresh, { rev: row.rev + 1 });
        touched.push(row);
      }
    }
    for (const id of [...this.rows.keys()]) {
      if (!seen.has(id)) this.rows.delete(id);
    }
    for (const event of log) this.apply(event);
    // Pending by the listing but finished by a later event is not pending.
    for (const row of touched) {
      if (isPending(row)) this.started.add(row.id);
    }
    // Held events that came before the listing was asked for are in it (or
    // were of images no longer registered); later ones of images now known
    // were just applied with the others.
    this.held = this.held.filter((h) => h.seq > startSeq && !this.rows.has(h.event.id));
    this.doubtful = false;
    this.listed = true;
    this.changed();
  }

  /**
   * The connection dropped: what was compressing is shown as interrupted
   * until the listing says otherwise (a stop leaves the file unchanged).
   */
  markInterrupted() {
    let any = false;
    for (const row of this.rows.values()) {
      if (row.state !== 'compressing') continue;
      row.state = 'interrupted';
      row.rev++;
      any = true;
    }
    if (any) this.changed();
  }

  /** Forgets images (after the service was told to). */
  removeRows(ids) {
    for (const id of ids) this.rows.delete(id);
    this.changed();
  }

  /**
   * Marks images queued. Done before the service is asked to, as their
   * events can come before its reply.
   */
  markWaiting(ids) {
    for (const id of ids) {
      const row = this.rows.get(id);
      if (!row) continue;
      row.state = 'waiting';
      row.error = '';
      row.reason = '';
      row.rev++;
      this.started.add(id);
    }
    this.changed();
  }
}
