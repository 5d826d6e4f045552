// The service's event stream (/ws): one JSON event per frame. On a dropped
// connection it reconnects, waiting a little longer each time, and tells the
// page, which then reads the listing again: events are not replayed.

const RETRY_MS = [500, 1000, 2000, 4000];

export class EventStream {
  /**
   * @param {(event: object) => void} onEvent  each event, in the order received
   * @param {(live: boolean) => void} onLive   true once (re)connected, false when the connection drops
   */
  constructor(onEvent, onLive) {
    this.onEvent = onEvent;
    this.onLive = onLive;
    this.failures = 0;
    this.socket = null;
  }

  start() {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    const ws = new WebSocket(`${scheme}://${location.host}/ws`);
    this.socket = ws;
    ws.addEventListener('open', () => {
      this.failures = 0;
      this.onLive(true);
    });
    ws.addEventListener('message', (e) => {
      let event;
      try {
        event = JSON.parse(e.data);
      } catch {
        return; // not an event
      }
      if (event && typeof event.event === 'string' && typeof event.id === 'string') this.onEvent(event);
    });
    ws.addEventListener('close', () => {
      if (this.socket !== ws) return;
      this.socket = null;
      this.onLive(false);
      const delay = RETRY_MS[Math.min(this.failures, RETRY_MS.length - 1)];
      this.failures++;
      setTimeout(() => this.start(), delay);
    });
  }
}
