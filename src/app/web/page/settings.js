// The saved settings: shown in the panel and changed through the service,
// which alone says whether a value is good. A refused change shows the
// service's text and the control goes back to what is saved.

import * as api from './api.js';

/** The settings in plain words: "Lossy, JPEG quality 67, PNG quality 10–98; dates not kept; location kept". */
export function describe(s) {
  const how = s.mode === 'lossless' ? 'Lossless'
    : `Lossy, JPEG quality ${s.jpegQuality}, PNG quality ${String(s.pngQuality).replace('-', '–')}`;
  return `${how}; dates ${s.keepDates ? 'kept' : 'not kept'}; location ${s.stripLocation ? 'removed' : 'kept'}`;
}

/**
 * Returns true iff `a` and `b` make the same file: the qualities count only
 * in lossy mode, which alone uses them.
 */
export function sameEffect(a, b) {
  if (a.mode !== b.mode || a.keepDates !== b.keepDates || a.stripLocation !== b.stripLocation) return false;
  return a.mode === 'lossless' || (a.jpegQuality === b.jpegQuality && a.pngQuality === b.pngQuality);
}

export class SettingsPanel {
  /**
   * @param els {fields, quality, jpeg, jpegValue, pngMin, pngMax, lossless, keepDates, stripLocation, watchSettle,
   *             watchSettleSetting, note, status}
   * @param onChange called whenever the saved settings are read or changed
   */
  constructor(els, onChange) {
    this.els = els;
    this.onChange = onChange;
    this.saved = null; // the service's last answer
    this.live = false;
    this.queue = Promise.resolve(); // changes are sent one after the other, in the order made
    this.sending = 0;

    els.jpeg.addEventListener('input', () => {
      els.jpegValue.textContent = els.jpeg.value;
    });
    els.jpeg.addEventListener('change', () => this.change({ jpegQuality: Number(els.jpeg.value) }));
    // The pair is sent as the service takes it; whether it is good is for the service to say.
    const png = () => this.change({ pngQuality: `${els.pngMin.value}-${els.pngMax.value}` });
    els.pngMin.addEventListener('change', png);
    els.pngMax.addEventListener('change', png);
    els.lossless.addEventListener('change', () => {
      els.quality.disabled = els.lossless.checked;
      this.change({ mode: els.lossless.checked ? 'lossless' : 'lossy' });
    });
    els.keepDates.addEventListener('change', () => this.change({ keepDates: els.keepDates.checked }));
    els.stripLocation.addEventListener('change', () => this.change({ stripLocation: els.stripLocation.checked }));
    // A whole number goes as one; anything else as typed, for the service to refuse with its reason.
    els.watchSettle.addEventListener('change', () => {
      const v = els.watchSettle.value.trim();
      this.change({ watchSettleSeconds: /^\d+$/.test(v) ? Number(v) : v });
    });
  }

  /** The connection to the service came or went: once back, what is saved is read again (it may have restarted). */
  setLive(live) {
    this.live = live;
    if (live) this.load();
    this.render();
  }

  /** Reads the saved settings again (another client may have changed them). */
  async load() {
    try {
      this.saved = await api.settings();
    } catch (err) {
      if (this.live) this.say(`Could not read the settings: ${err.message}`, true);
      return;
    }
    if (!this.sending) this.render();
    this.onChange();
  }

  change(members) {
    this.sending++;
    this.queue = this.queue.then(async () => {
      try {
        this.saved = await api.saveSettings(members);
        this.say('watchSettleSeconds' in members
          ? `Saved: a file in a watched folder is compressed once unchanged for ${this.saved.watchSettleSeconds} s.`
          : `Saved: ${describe(this.saved)}.`, false);
      } catch (err) {
        this.say(`Not saved: ${err.message}`, true);
      } finally {
        this.sending--;
      }
      // A change made meanwhile keeps its control as it is until its own answer.
      if (!this.sending) this.render();
      this.onChange();
    });
  }

  say(text, bad) {
    this.els.status.textContent = text;
    this.els.status.classList.toggle('error', !!bad);
  }

  render() {
    const { els } = this;
    const s = this.saved;
    els.fields.disabled = !this.live || !s;
    els.note.textContent = !this.live
      ? 'Not connected to the service: the settings can be changed once the connection is back.'
      : !s ? 'Reading the saved settings…' : '';
    if (!s) return;
    els.jpeg.value = String(s.jpegQuality);
    els.jpegValue.textContent = String(s.jpegQuality);
    const [min, max] = String(s.pngQuality).split('-');
    els.pngMin.value = min;
    els.pngMax.value = max;
    els.lossless.checked = s.mode === 'lossless';
    els.keepDates.checked = s.keepDates;
    els.stripLocation.checked = s.stripLocation;
    // Shown only by a service that has it; members the panel does not know are left alone.
    els.watchSettleSetting.hidden = typeof s.watchSettleSeconds !== 'number';
    if (!els.watchSettleSetting.hidden) els.watchSettle.value = String(s.watchSettleSeconds);
    els.quality.disabled = els.lossless.checked;
  }
}
