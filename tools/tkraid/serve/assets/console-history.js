// The events: those of the live stream (since the server started, with the
// server's own) merged with the event log's history, paged back on demand,
// filtered by severity, array and event name, and downloadable as JSON Lines.
import { byId, el } from "./console-util.js";

const severityRank = { info: 0, warning: 1, critical: 2 };

export class EventHistory {
  constructor(api) {
    this.api = api;
    this.live = [];       // from the stream and /api/v1/events
    this.older = [];      // pages of the event log, newest first
    this.before = undefined; // where the next page of the log starts; null at its top
    this.loading = false;
    this.names = new Set();
  }

  filter() {
    return { severity: byId("filter-severity").value, array: byId("filter-array").value, event: byId("filter-event").value.trim() };
  }

  static matches(e, f) {
    if (f.event && e.event !== f.event) return false;
    if (f.array && !(e.array && e.array.name === f.array)) return false;
    if (f.severity && (severityRank[e.severity] || 0) < severityRank[f.severity]) return false;
    return true;
  }

  // The same event seen on the stream and in the log counts once.
  static key(e) { return `${e.unix_time}|${e.event}|${e.text}`; }

  query(before, limit) {
    const f = this.filter();
    const params = new URLSearchParams({ limit: String(limit) });
    if (before !== undefined && before !== null) params.set("before", String(before));
    for (const k of ["severity", "array", "event"]) if (f[k]) params.set(k, f[k]);
    return `/api/v1/events/history?${params}`;
  }

  addLive(e) {
    this.live.push(e);
    if (this.live.length > 1000) this.live.shift();
    this.names.add(e.event);
  }

  async loadOlder() {
    if (this.loading || this.before === null) return;
    this.loading = true;
    byId("events-status").textContent = "Loading…";
    try {
      const page = await this.api("GET", this.query(this.before, 50));
      this.older.push(...page.events);
      for (const e of page.events) this.names.add(e.event);
      this.before = page.before;
      byId("events-status").textContent = page.before === null ? "This is the start of the event log." : "";
    } catch (error) {
      byId("events-status").textContent = error.message;
    } finally {
      this.loading = false;
    }
    this.render();
  }

  // A new filter: the log is read again from its end.
  async restart() {
    this.older = [];
    this.before = undefined;
    await this.loadOlder();
  }

  shown() {
    const f = this.filter();
    const seen = new Set();
    const out = [];
    const liveNewestFirst = this.live.slice().reverse().filter((e) => EventHistory.matches(e, f));
    for (const e of [...liveNewestFirst, ...this.older]) {
      const key = EventHistory.key(e);
      if (seen.has(key)) continue;
      seen.add(key);
      out.push(e);
    }
    return out.sort((a, b) => (b.unix_time || 0) - (a.unix_time || 0));
  }

  render() {
    const box = byId("events");
    const items = this.shown().map(eventItem);
    box.replaceChildren(...(items.length ? items : [el("li", { class: "empty", text: "No events match." })]));
    byId("events-older").disabled = this.before === null;
    byId("event-names").replaceChildren(...[...this.names].sort().map((n) => el("option", { value: n })));
  }

  // Every event the filter keeps, live and logged, oldest first, as the log stores them.
  async download() {
    const all = [];
    let before;
    for (let page = 0; page < 200; ++page) {
      const answer = await this.api("GET", this.query(before, 500));
      all.push(...answer.events);
      if (answer.before === null) break;
      before = answer.before;
    }
    const f = this.filter();
    const keys = new Set(all.map(EventHistory.key));
    for (const e of this.live) if (EventHistory.matches(e, f) && !keys.has(EventHistory.key(e))) all.push(e);
    all.sort((a, b) => (a.unix_time || 0) - (b.unix_time || 0));
    const lines = all.map((e) => { const { id, offset, ...line } = e; return JSON.stringify(line); });
    const blob = new Blob(lines.map((l) => `${l}\n`), { type: "application/x-ndjson" });
    const link = el("a", { href: URL.createObjectURL(blob), download: "tkraid-events.jsonl" });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  }
}

function eventItem(event) {
  const time = event.time ? event.time.replace("T", " ").replace("Z", "") : "";
  return el("li", { class: `severity-${event.severity || "info"}` },
    el("time", { datetime: event.time || null, text: time }),
    el("span", { class: `type ${event.severity || ""}`.trim(), text: event.event }),
    el("span", { class: "text", text: event.text }));
}
