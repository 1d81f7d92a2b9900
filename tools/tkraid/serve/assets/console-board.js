// The pictures of the console: the health summary, each controller drawn as
// its channels and disk positions, and the progress of an array's task with
// its rate over time.
import { classes, el, humanLeft, humanRate, memberSectors, svg } from "./console-util.js";

// ---- health summary ----------------------------------------------------

const worstOrder = ["ok", "degraded", "failed"];

// "2 arrays ok · 1 degraded · rebuilding 40 %, 3 min left", and the worst health.
export function healthSummary(arrays, progressOf) {
  if (!arrays.length) return { text: "No arrays", worst: "ok" };
  const counts = { ok: 0, degraded: 0, failed: 0 };
  let worst = "ok";
  for (const a of arrays) {
    counts[a.health] = (counts[a.health] || 0) + 1;
    if (worstOrder.indexOf(a.health) > worstOrder.indexOf(worst)) worst = a.health;
  }
  const parts = [];
  if (counts.ok) parts.push(`${counts.ok} arra${counts.ok === 1 ? "y" : "ys"} ok`);
  if (counts.degraded) parts.push(`${counts.degraded} degraded`);
  if (counts.failed) parts.push(`${counts.failed} failed`);
  for (const a of arrays) {
    if (!a.task) continue;
    const p = progressOf(a);
    const left = humanLeft(p.secondsLeft);
    parts.push(`${a.task.name} ${p.percent} %${left ? `, ${left}` : ""}`);
  }
  return { text: parts.join(" · "), worst };
}

// ---- progress ----------------------------------------------------------

// The figures of a task as seen over time: one sample per figure change,
// from which the rate and the time left come when the server gives none.
export class ProgressLog {
  constructor() { this.byTask = new Map(); }

  key(array) { return `${array.controller}:${array.array_id}:${array.task ? array.task.kind : 0}`; }

  note(array, now = Date.now()) {
    if (!array.task || array.task.percent === null) return;
    const key = this.key(array);
    let log = this.byTask.get(key);
    if (!log) this.byTask.set(key, (log = { samples: [], rates: [] }));
    const last = log.samples[log.samples.length - 1];
    if (last && last.percent === array.task.percent) return;
    if (last && array.task.percent < last.percent) log.samples = [], log.rates = [];
    log.samples.push({ time: now, percent: array.task.percent });
    const prev = log.samples[log.samples.length - 2];
    if (prev && now > prev.time) {
      const bytes = ((array.task.percent - prev.percent) / 100) * memberSectors(array) * 512;
      log.rates.push(bytes / ((now - prev.time) / 1000));
      if (log.rates.length > 120) log.rates.shift();
    }
    if (log.samples.length > 240) log.samples.shift();
  }

  // Forgets the tasks that are not running any more.
  keepOnly(arrays) {
    const live = new Set(arrays.filter((a) => a.task).map((a) => this.key(a)));
    for (const key of this.byTask.keys()) if (!live.has(key)) this.byTask.delete(key);
  }

  estimate(array) {
    const log = this.byTask.get(this.key(array));
    if (!log || log.samples.length < 2) return { rate: null, secondsLeft: null, rates: log ? log.rates : [] };
    const first = log.samples[0], last = log.samples[log.samples.length - 1];
    const perSecond = (last.percent - first.percent) / ((last.time - first.time) / 1000);
    const rate = (perSecond / 100) * memberSectors(array) * 512;
    return { rate, secondsLeft: perSecond > 0 ? (100 - last.percent) / perSecond : null, rates: log.rates };
  }
}

// A small line of the rate over the task's life so far.
export function rateChart(rates, label) {
  const width = 160, height = 32;
  const chart = svg("svg", { class: "rate-chart", width, height, viewBox: `0 0 ${width} ${height}`, role: "img", "aria-label": label });
  if (rates.length < 2) return null; // nothing to draw yet
  const top = Math.max(...rates) || 1;
  const points = rates.map((r, i) => `${((i / (rates.length - 1)) * (width - 2) + 1).toFixed(1)},${(height - 2 - (r / top) * (height - 4)).toFixed(1)}`);
  chart.append(svg("polyline", { points: points.join(" "), fill: "none", stroke: "currentColor", "stroke-width": 1.5 }));
  return chart;
}

export function progressBlock(array, figures) {
  const label = `${array.task.name} ${array.name}`;
  const text = [`${figures.percent} %`, humanRate(figures.rate), humanLeft(figures.secondsLeft)].filter(Boolean).join(" · ");
  return el("div", { class: "progress" },
    el("div", { class: "progress-head" }, el("strong", { text: array.task.name }), el("span", { class: "figures", text })),
    el("progress", { max: 100, value: figures.percent, "aria-label": `${label}: progress` }, `${figures.percent}%`),
    rateChart(figures.rates || [], `${label}: rate over time`));
}

// ---- the controllers drawn -------------------------------------------

// What a disk is to the arrays: its role and its state, as tile classes.
export function diskRole(disk, spare) {
  if (disk.array !== null) return "member";
  if (spare) return "spare";
  if (disk.system) return "system";
  return disk.available ? "free" : "unusable";
}

function roleText(disk, role, spare, stale) {
  if (role === "member") return `member of ${disk.array}${stale ? " (stale)" : ""}`;
  if (role === "spare") return spare.array === null ? "hot spare" : `hot spare for ${spare.array}`;
  if (role === "system") return "running system";
  return role === "free" ? "free" : "not usable";
}

function diskStale(disk, arrays) {
  const array = arrays.find((a) => a.controller === disk.controller && a.name === disk.array);
  if (!array) return false;
  const slot = array.members.indexOf(disk.id);
  return slot >= 0 && array.current_members && array.current_members[slot] === false;
}

// The disks seen since the page opened, so that an unplugged member shows
// as missing where it was, as long as its array misses a member.
const seen = new Map();

function diskKey(d) { return `${d.controller}:${d.id}:${d.model}:${d.serial}`; }

function missingHere(controller, channel, position, present, arrays) {
  return [...seen.values()].filter((d) => d.controller === controller && d.channel === channel && d.position === position &&
    d.array !== null && !present.has(diskKey(d)) &&
    arrays.some((a) => a.controller === controller && a.name === d.array && a.members.includes(null)));
}

function tile(disk, ctx) {
  const spare = ctx.spareOf(disk);
  const role = diskRole(disk, spare);
  const stale = role === "member" && diskStale(disk, ctx.arrays);
  const state = disk.failed ? "failed" : stale ? "stale" : "ok";
  const what = roleText(disk, role, spare, stale);
  return el("li", {
    class: classes("tile", `role-${role}`, `state-${state}`), "data-disk": disk.id, "data-array": disk.array,
    tabindex: 0, "aria-label": `disk ${disk.id}, ${disk.position} of channel ${disk.channel}: ${disk.model}, ${what}${disk.failed ? ", failed" : ""}`,
    title: `${disk.model} ${disk.serial || ""}`.trim(),
  },
  el("span", { class: "tile-id", text: `disk ${disk.id}` }),
  el("span", { class: "tile-model", text: disk.model }),
  el("span", { class: "tile-role", text: disk.failed ? `${what} · failed` : what }));
}

function missingTile(gone, channel, position) {
  return el("li", { class: "tile role-member state-missing", "data-disk": gone.id, "data-array": gone.array, tabindex: 0,
    "aria-label": `${position} of channel ${channel}: disk ${gone.id} of ${gone.array} is missing` },
  el("span", { class: "tile-id", text: `disk ${gone.id}` }), el("span", { class: "tile-model", text: gone.model }),
  el("span", { class: "tile-role", text: `missing from ${gone.array}` }));
}

function emptyTile(channel, position) {
  return el("li", { class: "tile empty", "aria-label": `${position} of channel ${channel}: empty` },
    el("span", { class: "tile-role", text: "empty" }));
}

export function drawBoard(box, disks, ctx) {
  const controllers = [...new Set(disks.map((d) => d.controller))];
  if (!controllers.length) { box.replaceChildren(el("p", { class: "empty", text: "No controller answers." })); return; }
  for (const d of disks) seen.set(diskKey(d), d);
  const present = new Set(disks.map(diskKey));
  box.replaceChildren(...controllers.map((c) => {
    const mine = disks.filter((d) => d.controller === c);
    const seenChannels = [...seen.values()].filter((d) => d.controller === c).map((d) => d.channel);
    const channels = Math.max(...seenChannels, ...mine.map((d) => d.channel)) + 1;
    const rows = [];
    for (let channel = 0; channel < channels; ++channel) {
      const slots = ["Master", "Slave"].map((position) => {
        const here = mine.filter((d) => d.channel === channel && d.position === position).map((d) => tile(d, ctx));
        here.push(...missingHere(c, channel, position, present, ctx.arrays).map((d) => missingTile(d, channel, position)));
        return el("li", { class: "position" }, el("ul", { class: "tiles", "aria-label": `${position} of channel ${channel}` },
          here.length ? here : [emptyTile(channel, position)]));
      });
      rows.push(el("li", { class: "channel" }, el("span", { class: "channel-name", text: `channel ${channel}` }),
        el("ul", { class: "positions" }, slots)));
    }
    return el("figure", { class: "controller", "data-controller": c },
      el("figcaption", { text: `Controller ${c}` }), el("ol", { class: "channels" }, rows));
  }));
  highlight(box, ctx.selected);
}

// Marks the tiles of the array's members (on hover, focus or selection).
export function highlight(box, arrayName) {
  for (const t of box.querySelectorAll(".tile")) t.classList.toggle("highlight", !!arrayName && t.dataset.array === arrayName);
}
