// The console: reads the API, follows the live stream and sends actions.
// Text from the server (names, models, messages) only ever goes into the
// page as text nodes, never as HTML.
"use strict";

const view = { disks: [], arrays: [], spares: [], tasks: new Map(), events: [] };

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === false || value === null || value === undefined) continue;
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return node;
}

function byId(id) { return document.getElementById(id); }

// ---- the token ---------------------------------------------------------
// The printed URL carries the token after "#", which the browser never sends
// to any server. The page takes it out of the address bar and the history at
// once, keeps it for this tab only, and sends it in the Authorization header
// of each call to this origin; there is no cookie that another port of the
// same host could receive.

const tokenKey = "tkraid-token";
let signingIn = null;

function takeTokenFromAddress() {
  const found = /(?:^#|&)token=([0-9a-f]{64})(?:&|$)/.exec(location.hash);
  if (found) sessionStorage.setItem(tokenKey, found[1]);
  if (location.hash) history.replaceState(null, "", location.pathname + location.search);
}

function token() { return sessionStorage.getItem(tokenKey) || ""; }

function authHeaders() { return { Authorization: `Bearer ${token()}` }; }

// Asks for a token (the server restarted, or the page was opened without
// one); every call that was refused waits for the same answer.
function signIn() {
  if (signingIn) return signingIn;
  signingIn = new Promise((resolve) => {
    const dialog = byId("signin-dialog");
    const form = byId("signin-form");
    byId("signin-error").textContent = token() ? "The server does not know this token any more (it may have restarted)." : "";
    form.onsubmit = (e) => {
      e.preventDefault();
      const given = byId("signin-token").value.trim().replace(/^.*#token=/, "");
      if (!/^[0-9a-f]{64}$/.test(given)) {
        byId("signin-error").textContent = "A token is 64 hexadecimal digits.";
        return;
      }
      sessionStorage.setItem(tokenKey, given);
      byId("signin-token").value = "";
      dialog.close();
      signingIn = null;
      resolve();
    };
    dialog.addEventListener("cancel", (e) => e.preventDefault());
    if (!dialog.open) dialog.showModal();
    byId("signin-token").focus();
  });
  return signingIn;
}

async function api(method, path, body) {
  for (let attempt = 0; ; ++attempt) {
    const init = { method, credentials: "omit", cache: "no-store", headers: authHeaders() };
    if (method !== "GET") {
      init.headers["X-TKRaid-CSRF"] = "1";
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body || {});
    }
    const response = await fetch(path, init);
    if (response.status === 401 && attempt < 3) {
      await signIn();
      continue;
    }
    let data = {};
    try { data = await response.json(); } catch (e) { data = {}; }
    if (!response.ok) {
      const error = new Error(data.error || `The server answered ${response.status}.`);
      error.data = data;
      throw error;
    }
    return data;
  }
}

function humanSize(sectors) {
  let value = sectors * 512;
  for (const unit of ["B", "KiB", "MiB", "GiB", "TiB"]) {
    if (value < 1024 || unit === "TiB") return unit === "B" ? `${value} B` : `${value.toFixed(1)} ${unit}`;
    value /= 1024;
  }
  return "";
}

function humanRate(bytesPerSecond) {
  return bytesPerSecond ? `${humanSize(bytesPerSecond / 512)}/s` : "";
}

function humanTime(seconds) {
  if (seconds === null || seconds === undefined) return "";
  const s = Math.round(seconds);
  return `${String(Math.floor(s / 60)).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
}

function notice(text, ok) {
  const box = byId("notice");
  box.textContent = text;
  box.className = ok ? "notice ok" : "notice";
  box.hidden = !text;
}

function stateClass(name) {
  if (name === "normal") return "normal";
  if (name === "critical") return "critical";
  if (name === "needs resync") return "needs-resync";
  return "busy";
}

// ---- arrays ----------------------------------------------------------

function memberList(array) {
  const list = el("ul", { class: "members", "aria-label": "Members by slot" });
  array.members.forEach((id, slot) => {
    const pairStart = array.raid_type === 2 && slot > 0 && slot % 2 === 0;
    const current = array.current_members ? array.current_members[slot] : null;
    let text = id === null ? `slot ${slot}: missing` : `slot ${slot}: disk ${id}`;
    if (id !== null && current === false) text += " (stale)";
    if (id !== null && current === true) text += " (current)";
    if (array.raid_type === 2) text = `pair ${Math.floor(slot / 2)}, ${text}`;
    list.append(el("li", { class: [id === null ? "missing" : "", pairStart ? "pair-start" : ""].join(" ").trim() || null, text }));
  });
  return list;
}

function serverTaskFor(name) {
  for (const task of view.tasks.values())
    if (task.state === "running" && task.array === name) return task;
  return null;
}

function arrayActions(array) {
  const actions = el("div", { class: "actions" });
  const busy = serverTaskFor(array.name);
  const label = (verb) => `${verb} ${array.name}`;
  if (array.task && !busy) {
    const resume = { 1: ["create", { name: array.name, resume: true }, "/api/v1/arrays"],
                     2: ["init", { resume: true }], 3: ["rebuild", { resume: true }], 4: ["resync", { resume: true }] }[array.task.kind];
    if (resume)
      actions.append(el("button", { type: "button", "aria-label": label("Continue the work on"),
        onclick: () => act(resume[2] || `/api/v1/arrays/${encodeURIComponent(array.name)}/${resume[0]}`, resume[1]) }, "Continue"));
  }
  // A failed array has lost its data: a rebuild cannot bring it back.
  if (!array.task && array.state_name === "critical" && array.health !== "failed")
    actions.append(el("button", { type: "button", "aria-label": label("Rebuild"), onclick: () => openRebuild(array) }, "Rebuild…"));
  if (!array.task && array.state_name === "needs resync")
    actions.append(el("button", { type: "button", "aria-label": label("Resynchronise"),
      onclick: () => act(`/api/v1/arrays/${encodeURIComponent(array.name)}/resync?controller=${array.controller}`, {}) }, "Resync"));
  if (!array.task && !busy && array.raid_type === 4)
    actions.append(el("button", { type: "button", "aria-label": label("Initialise the parity of"),
      onclick: () => act(`/api/v1/arrays/${encodeURIComponent(array.name)}/init?controller=${array.controller}`, {}) }, "Initialise parity"));
  if (!array.task && !busy)
    actions.append(el("button", { type: "button", class: "danger", "aria-label": label("Remove"),
      onclick: () => openRemove(array) }, "Remove…"));
  return actions;
}

function arrayCard(array) {
  const task = array.task ? `${array.task.name}${array.task.percent === null ? "" : ` ${array.task.percent}%`}` : "none";
  return el("article", { class: "card", "aria-label": `Array ${array.name}`, "data-array": array.name },
    el("h3", { text: array.name }),
    el("span", { class: `health ${array.health}`, title: array.health_reason || "", text: array.health }),
    el("span", { class: `state ${stateClass(array.state_name)}`, text: array.state_name }),
    el("dl", {},
      el("dt", { text: "Level" }), el("dd", { text: array.level }),
      el("dt", { text: "Size" }), el("dd", { text: humanSize(array.size_sectors) }),
      el("dt", { text: "Block" }), el("dd", { text: array.block_size || "–" }),
      el("dt", { text: "Task" }), el("dd", { text: task }),
      el("dt", { text: "Controller" }), el("dd", { text: `${array.controller}, array ${array.index}${array.system ? " (holds the running system)" : ""}` })),
    memberList(array),
    arrayActions(array));
}

function renderArrays() {
  const box = byId("arrays");
  box.replaceChildren(...(view.arrays.length ? view.arrays.map(arrayCard) : [el("p", { class: "empty", text: "No arrays." })]));
}

// ---- disks -----------------------------------------------------------

function spareOf(disk) {
  return view.spares.find((s) => s.controller === disk.controller && s.disk === disk.id) || null;
}

function spareButton(disk, spare) {
  if (spare)
    return el("button", { type: "button", "aria-label": `Stop keeping disk ${disk.id} as a hot spare`,
      onclick: () => act(`/api/v1/spares/${disk.id}?controller=${disk.controller}`, {}, "DELETE").then(loadSpares) }, "Stop spare");
  if (disk.available && disk.array === null)
    return el("button", { type: "button", "aria-label": `Keep disk ${disk.id} as a hot spare`,
      onclick: () => act(`/api/v1/spares?controller=${disk.controller}`, { disk: disk.id }).then(loadSpares) }, "Make spare");
  return null;
}

function diskRow(disk) {
  const spare = spareOf(disk);
  let holds = disk.array === null ? (disk.available ? "free" : disk.system ? "running system" : "not usable") : disk.array;
  if (spare) holds = spare.array === null ? "hot spare" : `hot spare for "${spare.array}"`;
  return el("tr", { class: [disk.system ? "system" : "", !disk.available && disk.array === null ? "unusable" : ""].join(" ").trim() || null },
    el("td", { class: "num", text: String(disk.id) }),
    el("td", { class: "model", text: disk.model }),
    el("td", { text: disk.serial || "" }),
    el("td", { class: "num", text: humanSize(disk.capacity_sectors) }),
    el("td", { text: `${disk.channel} ${disk.position}` }),
    el("td", { text: disk.kind }),
    el("td", { text: disk.status }),
    el("td", { text: holds }),
    el("td", { class: "num", text: disk.free_sectors ? humanSize(disk.free_sectors) : "–" }),
    el("td", {}, spareButton(disk, spare)));
}

function renderDisks() {
  const box = byId("disks");
  if (!view.disks.length) { box.replaceChildren(el("p", { class: "empty", text: "No disks." })); return; }
  const controllers = [...new Set(view.disks.map((d) => d.controller))];
  box.replaceChildren(...controllers.map((c) => el("div", { class: "table-wrap" },
    el("table", {},
      el("caption", { text: `Controller ${c}` }),
      el("thead", {}, el("tr", {}, ["Disk", "Model", "Serial", "Size", "Position", "Kind", "Status", "Holds", "Free", "Spare"].map(
        (h, i) => el("th", { scope: "col", class: [0, 3, 8].includes(i) ? "num" : null, text: h })))),
      el("tbody", {}, view.disks.filter((d) => d.controller === c).map(diskRow))))));
}

// ---- tasks and events ------------------------------------------------

// The child reports its progress in steps; between them the array's own
// task percentage (the library's progress query, on every snapshot) is fresher.
function livePercent(task) {
  const array = view.arrays.find((a) => a.name === task.array);
  const fromArray = task.state === "running" && array && array.task ? array.task.percent : null;
  return Math.max(task.percent || 0, fromArray || 0);
}

function taskItem(task) {
  const title = `${task.action} ${task.array}`;
  const percent = livePercent(task);
  const figures = [task.phase, task.percent === null && !percent ? null : `${percent}%`, humanRate(task.bytes_per_second),
    task.seconds_left === null ? null : `${humanTime(task.seconds_left)} left`, task.state !== "running" ? task.state : null]
    .filter(Boolean).join(" · ");
  return el("li", { "data-task": task.id },
    el("strong", { text: title }),
    el("progress", { max: 100, value: percent, "aria-label": `${title}: progress` }, `${percent}%`),
    el("div", { class: "figures", text: figures }),
    task.message ? el("div", { class: "error", text: task.message }) : null);
}

function renderTasks() {
  const box = byId("tasks");
  const items = [...view.tasks.values()].filter((t) => t.state === "running" || Date.now() - (t.seen || 0) < 60000)
    .sort((a, b) => b.id - a.id).map(taskItem);
  for (const array of view.arrays)
    if (array.task && !serverTaskFor(array.name))
      items.push(el("li", {}, el("strong", { text: `${array.task.name} ${array.name}` }),
        el("progress", { max: 100, value: array.task.percent || 0, "aria-label": `${array.task.name} ${array.name}: progress` }),
        el("div", { class: "figures", text: `${array.task.percent === null ? "" : `${array.task.percent}% · `}not run by this console` })));
  box.replaceChildren(...(items.length ? items : [el("li", { class: "empty", text: "No task is running." })]));
}

function eventItem(event) {
  const time = event.time ? event.time.replace("T", " ").replace("Z", "") : "";
  return el("li", {}, el("time", { datetime: event.time || null, text: time }),
    el("span", { class: `type ${event.severity || ""}`.trim(), text: event.event }), event.text);
}

function renderEvents() {
  const box = byId("events");
  box.replaceChildren(...(view.events.length ? view.events.slice().reverse().map(eventItem) : [el("li", { class: "empty", text: "No events yet." })]));
}

function renderAll() { renderArrays(); renderDisks(); renderTasks(); }

// ---- live stream -----------------------------------------------------

function applyTask(task) {
  task.seen = Date.now();
  view.tasks.set(task.id, task);
}

async function loadSpares() {
  try {
    view.spares = (await api("GET", "/api/v1/spares")).spares;
  } catch (error) {
    view.spares = [];
  }
  renderDisks();
}

async function loadAll() {
  const [disks, arrays, tasks, events] = await Promise.all([
    api("GET", "/api/v1/disks"), api("GET", "/api/v1/arrays"), api("GET", "/api/v1/tasks"), api("GET", "/api/v1/events?limit=200")]);
  view.disks = disks.disks;
  view.arrays = arrays.arrays;
  tasks.tasks.forEach(applyTask);
  view.events = events.events;
  renderAll();
  renderEvents();
  loadSpares();
}

// The live stream, read with fetch so that it carries the token; it is
// resumed after the last message seen, and closed while the tab is hidden
// so that background tabs hold no connection.
const streamHandlers = {
  state(data) {
    view.disks = data.disks;
    view.arrays = data.arrays;
    renderAll();
    loadSpares();
  },
  task(data) { applyTask(data); renderTasks(); renderArrays(); },
  event(data) {
    view.events.push(data);
    if (view.events.length > 500) view.events.shift();
    renderEvents();
  },
};

function showConnection(text, live) {
  const status = byId("connection");
  status.textContent = text;
  status.className = live ? "connection live" : "connection offline";
}

function handleFrame(frame, stream) {
  let type = "message";
  const data = [];
  for (const line of frame.split("\n")) {
    if (line.startsWith(":")) continue;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    const value = colon < 0 ? "" : line.slice(colon + 1).replace(/^ /, "");
    if (field === "id") stream.lastId = value;
    else if (field === "event") type = value;
    else if (field === "data") data.push(value);
  }
  const handler = streamHandlers[type];
  if (handler && data.length) handler(JSON.parse(data.join("\n")));
}

async function readStream(stream) {
  const headers = authHeaders();
  if (stream.lastId) headers["Last-Event-ID"] = stream.lastId;
  const response = await fetch("/api/v1/events/stream", { headers, credentials: "omit", cache: "no-store", signal: stream.abort.signal });
  if (response.status === 401) {
    showConnection("Signed out", false);
    await signIn();
    await loadAll();
    return;
  }
  if (!response.ok || !response.body) throw new Error(`The stream answered ${response.status}.`);
  showConnection("Live", true);
  stream.wait = 500;
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffer += value.replace(/\r\n?/g, "\n");
    for (let end = buffer.indexOf("\n\n"); end >= 0; end = buffer.indexOf("\n\n")) {
      handleFrame(buffer.slice(0, end), stream);
      buffer = buffer.slice(end + 2);
    }
  }
}

const liveStream = { lastId: "", wait: 500, abort: new AbortController() };

async function connect() {
  const stream = liveStream;
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) stream.abort.abort();
  });
  for (;;) {
    if (document.hidden) {
      showConnection("Paused while hidden", false);
      await new Promise((resolve) => document.addEventListener("visibilitychange", resolve, { once: true }));
      continue;
    }
    stream.abort = new AbortController();
    try { await readStream(stream); } catch (e) { /* reconnected below */ }
    if (document.hidden) continue;
    showConnection("Reconnecting…", false);
    await new Promise((resolve) => setTimeout(resolve, stream.wait));
    stream.wait = Math.min(stream.wait * 2, 10000);
  }
}

// ---- actions ---------------------------------------------------------

async function checkMirrors() {
  try {
    const answer = await api("GET", "/api/v1/resync-check");
    const pairs = answer.resync.map((p) => `"${p.name}" (disk ${p.source} onto disk ${p.target})`);
    notice(pairs.length ? `Mirrors that differ: ${pairs.join(", ")}.` : "Every mirror is in step.", !pairs.length);
  } catch (error) { notice(error.message); }
}

async function act(path, body, method) {
  try {
    const answer = await api(method || "POST", path, body);
    if (answer.task) applyTask(answer.task);
    notice(answer.task && answer.task.state === "running" ? `Started: ${answer.task.action} ${answer.task.array}.` : "Done.", true);
    renderTasks();
    return answer;
  } catch (error) {
    notice(error.message);
    throw error;
  }
}

function openRemove(array) {
  const dialog = byId("remove-dialog");
  const members = array.members.filter((m) => m !== null).join(", ");
  byId("remove-text").textContent = array.raid_type === 1
    ? `Remove the mirror "${array.name}" (disks ${members})? Each disk becomes a plain disk with its own copy of the data.`
    : `Remove the array "${array.name}" (disks ${members})? The data on the array will be lost.`;
  const input = byId("remove-confirm");
  input.value = "";
  byId("remove-error").textContent = "";
  byId("remove-submit").disabled = true;
  input.oninput = () => { byId("remove-submit").disabled = input.value !== array.name; };
  byId("remove-form").onsubmit = async (e) => {
    e.preventDefault();
    try {
      await act(`/api/v1/arrays/${encodeURIComponent(array.name)}?controller=${array.controller}`, { confirm: input.value }, "DELETE");
      dialog.close();
    } catch (error) { byId("remove-error").textContent = error.message; }
  };
  byId("remove-cancel").onclick = () => dialog.close();
  dialog.showModal();
  input.focus();
}

function openRebuild(array) {
  const dialog = byId("rebuild-dialog");
  byId("rebuild-text").textContent = `Array "${array.name}" misses a member. Choose a free disk to take its place.`;
  const select = byId("rebuild-disk");
  const free = view.disks.filter((d) => d.controller === array.controller && d.available);
  const spares = free.filter((d) => spareOf(d));
  select.replaceChildren(...(spares.length ? [el("option", { value: "spare", text: "the hot spare that fits best" })] : []),
    ...free.map((d) => el("option", { value: d.id, text: `disk ${d.id}: ${d.model}, ${humanSize(d.free_sectors)}${spareOf(d) ? " (hot spare)" : ""}` })));
  byId("rebuild-submit").disabled = !free.length;
  byId("rebuild-error").textContent = free.length ? "" : "No free disk is there to rebuild onto.";
  byId("rebuild-form").onsubmit = async (e) => {
    e.preventDefault();
    try {
      await act(`/api/v1/arrays/${encodeURIComponent(array.name)}/rebuild?controller=${array.controller}`, select.value === "spare" ? { spare: true } : { disk: Number(select.value) });
      dialog.close();
    } catch (error) { byId("rebuild-error").textContent = error.message; }
  };
  byId("rebuild-cancel").onclick = () => dialog.close();
  dialog.showModal();
  select.focus();
}

// ---- create dialog ---------------------------------------------------

const create = { disks: [], levels: [] };

function diskChoice(disk) {
  const why = spareOf(disk) ? "kept as a hot spare" : disk.available ? null : disk.system ? "holds the running system"
    : disk.array !== null ? `belongs to the array "${disk.array}"` : "cannot hold an array";
  const id = `create-disk-${disk.id}`;
  return el("label", { for: id },
    el("input", { type: "checkbox", id, value: disk.id, disabled: why !== null, "aria-describedby": why ? `${id}-why` : null,
      onchange: (e) => { toggleDisk(disk.id, e.target.checked); } }),
    `disk ${disk.id}: ${disk.model}, ${humanSize(disk.capacity_sectors)}`,
    why ? el("span", { class: "why", id: `${id}-why`, text: ` — not selectable: ${why}` }) : null);
}

function toggleDisk(id, on) {
  create.disks = create.disks.filter((d) => d !== id);
  if (on) create.disks.push(id);
  const from = byId("create-from");
  const keep = from.value;
  from.replaceChildren(el("option", { value: "", text: "no disk: start empty" }),
    ...create.disks.map((d) => el("option", { value: d, text: `disk ${d}`, selected: String(d) === keep })));
  refreshLevels();
}

async function refreshLevels() {
  const box = byId("create-levels");
  const legend = el("legend", { text: "RAID level" });
  if (!create.disks.length) {
    create.levels = [];
    box.replaceChildren(legend, el("p", { class: "hint", text: "Choose disks first." }));
    return updateCreate();
  }
  const previous = (box.querySelector("input:checked") || {}).value;
  try {
    const answer = await api("GET", `/api/v1/levels?disks=${create.disks.join(",")}`);
    create.levels = answer.levels;
  } catch (error) {
    create.levels = [];
    box.replaceChildren(legend, el("p", { class: "error", text: error.message }));
    return updateCreate();
  }
  box.replaceChildren(legend, ...create.levels.map((l) => el("label", {},
    el("input", { type: "radio", name: "level", value: l.level, disabled: !l.allowed, checked: l.allowed && l.level === previous,
      "aria-describedby": l.reason ? `level-${l.level}-why` : null, onchange: updateCreate }),
    l.name, l.reason ? el("span", { class: "why", id: `level-${l.level}-why`, text: ` — ${l.reason}` }) : null)));
  updateCreate();
}

function updateCreate() {
  const name = byId("create-name").value;
  const chosen = byId("create-levels").querySelector("input:checked");
  const level = chosen ? create.levels.find((l) => l.level === chosen.value) : null;
  const from = byId("create-from").value;
  byId("create-block").disabled = !level || !["raid0", "raid10", "raid5"].includes(level.level);
  byId("create-size").textContent = level ? `The new array will hold about ${humanSize(level.about_size_sectors)}.` : "";
  let warning = "";
  if (create.disks.length) {
    const others = create.disks.filter((d) => String(d) !== from);
    warning = from === ""
      ? `Everything on disk${create.disks.length > 1 ? "s" : ""} ${create.disks.join(", ")} will be destroyed.`
      : `The data on disk ${from} will be kept and carried into the array. Everything on disk${others.length > 1 ? "s" : ""} ${others.join(", ")} will be destroyed.`;
  }
  byId("create-warning").textContent = warning;
  byId("create-submit").disabled = !(name && level && byId("create-confirm").value === name);
}

function openCreate() {
  const dialog = byId("create-dialog");
  create.disks = [];
  byId("create-form").reset();
  byId("create-error").textContent = "";
  const box = byId("create-disks");
  const disks = view.disks.filter((d) => d.controller === 0);
  box.replaceChildren(el("legend", { text: "Disks, in the order you tick them (slot order)" }), ...disks.map(diskChoice));
  toggleDisk(-1, false);
  dialog.showModal();
  byId("create-name").focus();
}

async function submitCreate(e) {
  e.preventDefault();
  const name = byId("create-name").value;
  const chosen = byId("create-levels").querySelector("input:checked");
  const from = byId("create-from").value;
  const body = { name, level: chosen.value, disks: create.disks, confirm: byId("create-confirm").value };
  if (!byId("create-block").disabled) body.block = byId("create-block").value;
  if (from !== "") body.from_disk = Number(from);
  try {
    await act("/api/v1/arrays", body);
    byId("create-dialog").close();
  } catch (error) { byId("create-error").textContent = error.message; }
}

takeTokenFromAddress();

document.addEventListener("DOMContentLoaded", () => {
  byId("create-open").addEventListener("click", openCreate);
  byId("check-mirrors").addEventListener("click", checkMirrors);
  byId("create-cancel").addEventListener("click", () => byId("create-dialog").close());
  byId("create-form").addEventListener("submit", submitCreate);
  for (const id of ["create-name", "create-confirm", "create-from"])
    byId(id).addEventListener("input", updateCreate);
  loadAll().catch((error) => notice(error.message));
  connect();
});
