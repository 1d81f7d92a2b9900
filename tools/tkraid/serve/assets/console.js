// The console: reads the API, follows the live stream and sends actions.
// Text from the server (names, models, messages) only ever goes into the
// page as text nodes, never as HTML.
import { ProgressLog, diskRole, drawBoard, healthSummary, highlight, progressBlock } from "./console-board.js";
import { EventHistory } from "./console-history.js";
import { byId, classes, clock, el, humanLeft, humanRate, humanSize, levelNames } from "./console-util.js";

const view = { disks: [], arrays: [], spares: [], tasks: new Map(), selected: null, offlineSince: null };
const progress = new ProgressLog();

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

const events = new EventHistory(api);

// ---- notices -----------------------------------------------------------

// A notice about a task follows it: "Started" gives way to how it ended.
let noticeTask = null;

function notice(text, ok, taskId) {
  const box = byId("notice");
  box.textContent = text;
  box.className = ok ? "notice ok" : "notice";
  box.hidden = !text;
  noticeTask = taskId || null;
}

function followNotice(task) {
  if (noticeTask !== task.id || task.state === "running") return;
  if (task.state === "done") notice(`Finished: ${task.action} ${task.array}.`, true);
  else notice(`Failed: ${task.action} ${task.array}: ${task.message || "it ended early."}`, false);
}

// ---- progress: one figure everywhere ------------------------------------

function serverTaskFor(array) {
  for (const task of view.tasks.values())
    if (task.state === "running" && task.array === array.name) return task;
  return null;
}

// The array's task as the library reports it on every snapshot; the rate and
// time left from the server's task when it runs it, else from what the page saw.
function progressOf(array) {
  const seen = progress.estimate(array);
  const task = serverTaskFor(array);
  const percent = array.task && array.task.percent !== null ? array.task.percent : task && task.percent !== null ? task.percent : 0;
  return {
    percent,
    rate: task && task.bytes_per_second ? task.bytes_per_second : seen.rate,
    secondsLeft: task && task.seconds_left !== null ? task.seconds_left : seen.secondsLeft,
    rates: seen.rates,
  };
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
    list.append(el("li", { class: classes(id === null && "missing", current === false && "stale", pairStart && "pair-start"), text }));
  });
  return list;
}

function stateClass(name) {
  if (name === "normal") return "normal";
  if (name === "critical") return "critical";
  if (name === "needs resync") return "needs-resync";
  return "busy";
}

function arrayPath(array, action) {
  return `/api/v1/arrays/${encodeURIComponent(array.name)}${action ? `/${action}` : ""}?controller=${array.controller}`;
}

// The actions that apply to the array as it is now, the removal kept apart.
function arrayActions(array) {
  const actions = el("div", { class: "actions" });
  const label = (verb) => `${verb} ${array.name}`;
  const idle = !array.task && !array.busy && !serverTaskFor(array);
  const button = (text, aria, onclick) => el("button", { type: "button", class: "action", "aria-label": aria, onclick }, text);
  const interrupted = array.task && !array.busy && !serverTaskFor(array);
  if (interrupted && array.task.kind === 2) {
    // Parity that is not complete yet: the only task that is offered before it ever ran.
    const started = (array.task.percent || 0) > 0;
    actions.append(button(started ? "Continue initialising" : "Initialise parity", label("Initialise the parity of"),
      () => act(arrayPath(array, "init"), started ? { resume: true } : {})));
  } else if (interrupted) {
    const resume = { 1: ["/api/v1/arrays", { name: array.name, resume: true }], 3: [arrayPath(array, "rebuild"), { resume: true }],
      4: [arrayPath(array, "resync"), { resume: true }] }[array.task.kind];
    if (resume) actions.append(button("Continue", label(`Continue ${array.task.name}`), () => act(resume[0], resume[1])));
  }
  // A rebuild runs only where the server found a disk it can write (never on a failed array).
  if (idle && array.health !== "failed" && (array.rebuild_onto || []).length)
    actions.append(button("Rebuild…", label("Rebuild"), () => openRebuild(array)));
  if (idle && array.state_name === "needs resync")
    actions.append(button("Resync", label("Resynchronise"), () => act(arrayPath(array, "resync"), {})));
  if (!array.busy && !serverTaskFor(array)) {
    const menu = el("details", { class: "menu" },
      el("summary", { "aria-label": label("More actions for"), class: "action" }, "More ▾"),
      el("div", { class: "menu-items" },
        el("button", { type: "button", class: "action danger-text", "aria-label": label("Remove"), onclick: () => openRemove(array) }, "Remove…")));
    actions.append(menu);
  }
  return actions;
}

function arrayCard(array) {
  const selected = view.selected === array.name;
  const card = el("article", { class: classes("card", `health-${array.health}`, selected && "selected"), "aria-label": `Array ${array.name}`,
    "data-array": array.name, tabindex: 0, "aria-current": selected ? "true" : null,
    onmouseenter: () => highlight(byId("board"), array.name), onmouseleave: () => highlight(byId("board"), view.selected),
    onfocusin: () => highlight(byId("board"), array.name), onfocusout: () => highlight(byId("board"), view.selected),
    onclick: (e) => { if (!e.target.closest("button, summary, details")) selectArray(array.name); },
    onkeydown: (e) => { if ((e.key === "Enter" || e.key === " ") && e.target === card) { e.preventDefault(); selectArray(array.name); } } },
  el("div", { class: "card-head" },
    el("h3", { text: array.name }),
    el("span", { class: `health ${array.health}`, title: array.health_reason || "", text: array.health })),
  array.health_reason ? el("p", { class: "reason", text: array.health_reason }) : null,
  el("dl", {},
    el("dt", { text: "Level" }), el("dd", { text: array.level }),
    el("dt", { text: "Size" }), el("dd", { text: humanSize(array.size_sectors) }),
    el("dt", { text: "State" }), el("dd", {}, el("span", { class: `state ${stateClass(array.state_name)}`, text: array.state_name })),
    el("dt", { text: "Block" }), el("dd", { text: array.block_size || "–" }),
    el("dt", { text: "Controller" }), el("dd", { text: `${array.controller}, array ${array.index}${array.system ? " (holds the running system)" : ""}` })),
  array.task ? progressBlock(array, progressOf(array)) : null,
  memberList(array),
  arrayActions(array));
  return card;
}

function selectArray(name) {
  view.selected = view.selected === name ? null : name;
  renderArrays();
  highlight(byId("board"), view.selected);
}

// Redraws `box` without taking the keyboard focus or an open menu away
// from someone working in it (the cards are redrawn at every progress step).
function keepingFocus(box, render) {
  const active = document.activeElement;
  const label = active && box.contains(active) ? active.getAttribute("aria-label") : null;
  const open = [...box.querySelectorAll("details[open]")].map((d) => d.closest("[data-array]")).filter(Boolean).map((c) => c.dataset.array);
  render();
  for (const card of box.querySelectorAll("[data-array]"))
    if (open.includes(card.dataset.array) && card.querySelector("details")) card.querySelector("details").open = true;
  if (label) {
    const again = [...box.querySelectorAll("[aria-label]")].find((n) => n.getAttribute("aria-label") === label);
    if (again) again.focus();
  }
}

function renderArrays() {
  const box = byId("arrays");
  keepingFocus(box, () => box.replaceChildren(...(view.arrays.length ? view.arrays.map(arrayCard) : [el("p", { class: "empty", text: "No arrays." })])));
}

function renderSummary() {
  const { text, worst } = healthSummary(view.arrays, progressOf);
  const box = byId("summary");
  box.textContent = text;
  box.className = `summary ${worst}`;
  document.title = `${view.offlineSince ? "Offline · " : ""}${text} — TKRaid console`;
}

// ---- disks -----------------------------------------------------------

function spareOf(disk) {
  return view.spares.find((s) => s.controller === disk.controller && s.disk === disk.id) || null;
}

function spareButton(disk, spare) {
  if (spare)
    return el("button", { type: "button", class: "action", "aria-label": `Stop keeping disk ${disk.id} as a hot spare`,
      onclick: () => act(`/api/v1/spares/${disk.id}?controller=${disk.controller}`, {}, "DELETE").then(loadSpares) }, "Stop spare");
  if (disk.available && disk.array === null)
    return el("button", { type: "button", class: "action", "aria-label": `Keep disk ${disk.id} as a hot spare`,
      onclick: () => act(`/api/v1/spares?controller=${disk.controller}`, { disk: disk.id }).then(loadSpares) }, "Make spare");
  return null;
}

const diskColumns = ["Disk", "Model", "Serial", "Size", "Position", "Kind", "Status", "Holds", "Free", "Spare"];

function diskRow(disk) {
  const spare = spareOf(disk);
  let holds = disk.array === null ? (disk.available ? "free" : disk.system ? "running system" : "not usable") : disk.array;
  if (spare) holds = spare.array === null ? "hot spare" : `hot spare for "${spare.array}"`;
  const cells = [String(disk.id), disk.model, disk.serial || "", humanSize(disk.capacity_sectors), `${disk.channel} ${disk.position}`,
    disk.kind, disk.status, holds, disk.free_sectors ? humanSize(disk.free_sectors) : "–"];
  return el("tr", { class: classes(disk.system && "system", !disk.available && disk.array === null && "unusable") },
    cells.map((text, i) => el("td", { class: classes([0, 3, 8].includes(i) && "num", i === 1 && "model"), "data-label": diskColumns[i], text })),
    el("td", { "data-label": "Spare" }, spareButton(disk, spare)));
}

function renderDisks() {
  const box = byId("disks");
  if (!view.disks.length) { box.replaceChildren(el("p", { class: "empty", text: "No disks." })); return; }
  const controllers = [...new Set(view.disks.map((d) => d.controller))];
  box.replaceChildren(...controllers.map((c) => el("div", { class: "table-wrap" },
    el("table", { class: "stacking" },
      el("caption", { text: `Controller ${c}` }),
      el("thead", {}, el("tr", {}, diskColumns.map((h, i) => el("th", { scope: "col", class: [0, 3, 8].includes(i) ? "num" : null, text: h })))),
      el("tbody", {}, view.disks.filter((d) => d.controller === c).map(diskRow))))));
}

function renderBoard() {
  const box = byId("board");
  keepingFocus(box, () => drawBoard(box, view.disks, { arrays: view.arrays, spareOf, selected: view.selected }));
}

// ---- tasks -----------------------------------------------------------

function taskItem(task) {
  const title = `${task.action} ${task.array}`;
  const array = view.arrays.find((a) => a.name === task.array);
  const live = task.state === "running" && array && array.task ? progressOf(array) : null;
  const percent = task.state === "done" ? 100 : live ? live.percent : task.percent || 0;
  const rate = live ? live.rate : task.bytes_per_second;
  const left = live ? live.secondsLeft : task.seconds_left;
  const figures = [task.phase, task.state === "running" || task.percent !== null ? `${percent}%` : null, humanRate(rate),
    task.state === "running" ? humanLeft(left) : null, task.state !== "running" ? task.state : null].filter(Boolean).join(" · ");
  return el("li", { "data-task": task.id, class: `task-${task.state}` },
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
    if (array.task && !serverTaskFor(array)) {
      const p = progressOf(array);
      items.push(el("li", {}, el("strong", { text: `${array.task.name} ${array.name}` }),
        el("progress", { max: 100, value: p.percent, "aria-label": `${array.task.name} ${array.name}: progress` }),
        el("div", { class: "figures", text: [`${p.percent}%`, humanRate(p.rate), humanLeft(p.secondsLeft),
          array.busy ? "run by the care of the arrays" : "interrupted"].filter(Boolean).join(" · ") })));
    }
  box.replaceChildren(...(items.length ? items : [el("li", { class: "empty", text: "No task is running." })]));
}

function renderAll() {
  for (const a of view.arrays) progress.note(a);
  progress.keepOnly(view.arrays);
  renderSummary();
  renderArrays();
  renderBoard();
  renderDisks();
  renderTasks();
  renderArrayFilter();
  applyOffline();
}

function renderArrayFilter() {
  const select = byId("filter-array");
  const keep = select.value;
  const names = [...new Set(view.arrays.map((a) => a.name).concat(keep ? [keep] : []))].sort();
  select.replaceChildren(el("option", { value: "", text: "all" }), ...names.map((n) => el("option", { value: n, text: n, selected: n === keep })));
}

// ---- honest state: offline ----------------------------------------------

// While the stream is lost the data is greyed, says since when, and no
// action can be sent; reconnecting brings it back.
function applyOffline() {
  const offline = view.offlineSince !== null;
  document.body.classList.toggle("offline", offline);
  byId("data").setAttribute("aria-busy", offline ? "true" : "false");
  for (const b of document.querySelectorAll("button.action, summary.action, #create-open, #check-mirrors")) {
    if (b.tagName === "SUMMARY") b.setAttribute("aria-disabled", offline ? "true" : "false");
    else b.disabled = offline;
  }
  if (offline) for (const d of document.querySelectorAll("details.menu[open]")) d.open = false;
}

function showConnection(text, state) {
  const status = byId("connection");
  status.textContent = text;
  status.className = `connection ${state}`;
}

function goOffline() {
  if (view.offlineSince === null) view.offlineSince = new Date();
  applyOffline();
  renderSummary();
}

function goLive() {
  view.offlineSince = null;
  showConnection("Live", "live");
  applyOffline();
  renderSummary();
}

// ---- live stream -----------------------------------------------------

function applyTask(task) {
  task.seen = Date.now();
  view.tasks.set(task.id, task);
  followNotice(task);
}

async function loadSpares() {
  try {
    view.spares = (await api("GET", "/api/v1/spares")).spares;
  } catch (error) {
    view.spares = [];
  }
  renderBoard();
  renderDisks();
  applyOffline();
}

// The server's events since it started, oldest first: each answer holds at
// most 500 from `after` on, so the pages are followed to the newest.
async function recentEvents() {
  const all = [];
  let after = 0;
  for (let page = 0; page < 20; ++page) {
    const answer = await api("GET", `/api/v1/events?after=${after}&limit=500`);
    all.push(...answer.events);
    if (answer.events.length < 500 || answer.next <= after) break;
    after = answer.next;
  }
  return all;
}

async function loadAll() {
  const [state, tasks, recent] = await Promise.all([api("GET", "/api/v1/state"), api("GET", "/api/v1/tasks"), recentEvents()]);
  view.disks = state.disks;
  view.arrays = state.arrays;
  tasks.tasks.forEach(applyTask);
  events.live = [];
  recent.forEach((e) => events.addLive(e));
  renderAll();
  await events.restart();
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
  task(data) { applyTask(data); renderTasks(); renderArrays(); renderSummary(); applyOffline(); },
  event(data) { events.addLive(data); events.render(); },
};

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
    // A restarted server: a new token, and its stream numbers start again.
    goOffline();
    showConnection("Signed out: the server asks for its new token", "offline");
    await signIn();
    stream.lastId = "";
    await loadAll();
    return;
  }
  if (!response.ok || !response.body) throw new Error(`The stream answered ${response.status}.`);
  if (view.offlineSince !== null) await loadAll(); // what changed while away
  goLive();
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

// Waits before the next try, counting down on the page; doubles the wait up
// to 30 s, with a little randomness so that many tabs do not come back at once.
async function backOff(stream) {
  const wait = stream.wait * (0.8 + Math.random() * 0.4);
  const until = Date.now() + wait;
  const since = view.offlineSince ? clock(view.offlineSince) : "";
  for (;;) {
    const left = Math.ceil((until - Date.now()) / 1000);
    showConnection(`Offline since ${since}: the data shown may be out of date. Trying again${left > 0 ? ` in ${left} s` : " now"}…`, "offline");
    if (left <= 0) break;
    await new Promise((resolve) => setTimeout(resolve, Math.min(1000, until - Date.now())));
  }
  stream.wait = Math.min(stream.wait * 2, 30000);
}

async function connect() {
  const stream = liveStream;
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) stream.abort.abort();
  });
  for (;;) {
    if (document.hidden) {
      showConnection("Paused while hidden", "offline");
      await new Promise((resolve) => document.addEventListener("visibilitychange", resolve, { once: true }));
      continue;
    }
    stream.abort = new AbortController();
    try { await readStream(stream); } catch (e) { /* reconnected below */ }
    if (document.hidden) continue;
    goOffline();
    await backOff(stream);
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
    const running = answer.task && answer.task.state === "running";
    notice(running ? `Started: ${answer.task.action} ${answer.task.array}.` : "Done.", true, running ? answer.task.id : null);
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
      await act(arrayPath(array), { confirm: input.value }, "DELETE");
      dialog.close();
    } catch (error) { byId("remove-error").textContent = error.message; }
  };
  byId("remove-cancel").onclick = () => dialog.close();
  dialog.showModal();
  input.focus();
}

function openRebuild(array) {
  const dialog = byId("rebuild-dialog");
  byId("rebuild-text").textContent = `Array "${array.name}" is ${array.health}${array.health_reason ? `: ${array.health_reason}` : ""}. ` +
    "Choose the disk that takes the place of the missing or stale member; the array stays usable while it is rebuilt.";
  const select = byId("rebuild-disk");
  const onto = (array.rebuild_onto || []).map((id) => view.disks.find((d) => d.controller === array.controller && d.id === id)).filter(Boolean);
  const spares = onto.filter((d) => spareOf(d));
  select.replaceChildren(...(spares.length ? [el("option", { value: "spare", text: "the hot spare that fits best" })] : []),
    ...onto.map((d) => el("option", { value: d.id, text: `disk ${d.id}: ${d.model}, ${humanSize(d.capacity_sectors)}${spareOf(d) ? " (hot spare)" : d.array !== null ? " (its stale member, recomputed)" : ""}` })));
  byId("rebuild-submit").disabled = !onto.length;
  byId("rebuild-error").textContent = onto.length ? "" : "No disk can take the place now.";
  byId("rebuild-form").onsubmit = async (e) => {
    e.preventDefault();
    try {
      await act(arrayPath(array, "rebuild"), select.value === "spare" ? { spare: true } : { disk: Number(select.value) });
      dialog.close();
    } catch (error) { byId("rebuild-error").textContent = error.message; }
  };
  byId("rebuild-cancel").onclick = () => dialog.close();
  dialog.showModal();
  select.focus();
}

// ---- create dialog ---------------------------------------------------

const create = { disks: [], levels: [] };

// Why a disk cannot be chosen for a new array; null when it can.
function whyNot(disk) {
  if (spareOf(disk)) return "kept as a hot spare";
  if (disk.available) return null;
  if (disk.system) return "holds the running system";
  if (disk.array !== null) return `belongs to the array "${disk.array}"`;
  return disk.failed ? "has failed" : "cannot hold an array";
}

function diskChoice(disk) {
  const why = whyNot(disk);
  const id = `create-disk-${disk.id}`;
  return el("label", { for: id, class: classes("choice", why && "unchoosable") },
    el("input", { type: "checkbox", id, value: disk.id, disabled: why !== null, checked: create.disks.includes(disk.id),
      "aria-describedby": why ? `${id}-why` : null, onchange: (e) => { toggleDisk(disk.id, e.target.checked); } }),
    `disk ${disk.id}: ${disk.model}, ${humanSize(disk.capacity_sectors)}`,
    why ? el("span", { class: "why", id: `${id}-why`, text: ` — not selectable: ${why}` }) : null);
}

function renderDiskChoices() {
  const all = byId("create-show-all").checked;
  const disks = view.disks.filter((d) => d.controller === 0 && (all || whyNot(d) === null));
  const hidden = view.disks.filter((d) => d.controller === 0).length - disks.length;
  byId("create-disks").replaceChildren(el("legend", { text: "Disks, in the order you tick them (slot order)" }),
    ...(disks.length ? disks.map(diskChoice) : [el("p", { class: "hint", text: "No disk is free to hold a new array." })]),
    !all && hidden ? el("p", { class: "hint", text: `${hidden} other disk${hidden > 1 ? "s" : ""} cannot be chosen (show all to see why).` }) : null);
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
  box.replaceChildren(legend, ...create.levels.map((l) => el("label", { class: "choice" },
    el("input", { type: "radio", name: "level", value: l.level, disabled: !l.allowed, checked: l.allowed && l.level === previous,
      "aria-describedby": l.reason ? `level-${l.level}-why` : null, onchange: updateCreate }),
    l.name, l.reason ? el("span", { class: "why", id: `level-${l.level}-why`, text: ` — ${l.reason}` }) : null)));
  updateCreate();
}

// The live summary of the array the dialog would make: level, members in
// slot order, size, and what is lost.
function updateCreate() {
  const name = byId("create-name").value;
  const chosen = byId("create-levels").querySelector("input:checked");
  const level = chosen ? create.levels.find((l) => l.level === chosen.value) : null;
  const from = byId("create-from").value;
  byId("create-block").disabled = !level || !["raid0", "raid10", "raid5"].includes(level.level);
  byId("create-what").textContent = level ? `${level.name}${name ? ` named "${name}"` : ""}` : create.disks.length ? "Choose a level." : "";
  byId("create-slots").replaceChildren(...create.disks.map((id, slot) => {
    const d = view.disks.find((x) => x.controller === 0 && x.id === id);
    const pair = level && level.level === "raid10" ? `pair ${Math.floor(slot / 2)}, ` : "";
    return el("li", { text: `${pair}slot ${slot}: disk ${id}${d ? ` (${d.model}, ${humanSize(d.capacity_sectors)})` : ""}${String(id) === from ? ", data kept" : ""}` });
  }));
  byId("create-size").textContent = level ? `The new array will hold about ${humanSize(level.about_size_sectors)}.` : "";
  let warning = "";
  if (create.disks.length) {
    const others = create.disks.filter((d) => String(d) !== from);
    warning = from === ""
      ? `Everything on disk${create.disks.length > 1 ? "s" : ""} ${create.disks.join(", ")} will be destroyed.`
      : `The data on disk ${from} will be kept and carried into the array.${others.length ? ` Everything on disk${others.length > 1 ? "s" : ""} ${others.join(", ")} will be destroyed.` : ""}`;
  }
  byId("create-warning").textContent = warning;
  byId("create-submit").disabled = !(name && level && byId("create-confirm").value === name) || view.offlineSince !== null;
}

function openCreate() {
  const dialog = byId("create-dialog");
  create.disks = [];
  byId("create-form").reset();
  byId("create-error").textContent = "";
  renderDiskChoices();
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

// ---- start -----------------------------------------------------------

takeTokenFromAddress();

function start() {
  byId("create-open").addEventListener("click", openCreate);
  byId("check-mirrors").addEventListener("click", checkMirrors);
  byId("create-cancel").addEventListener("click", () => byId("create-dialog").close());
  byId("create-form").addEventListener("submit", submitCreate);
  byId("create-show-all").addEventListener("change", renderDiskChoices);
  for (const id of ["create-name", "create-confirm", "create-from"])
    byId(id).addEventListener("input", updateCreate);
  for (const id of ["filter-severity", "filter-array"]) byId(id).addEventListener("change", () => events.restart());
  byId("filter-event").addEventListener("change", () => events.restart());
  byId("events-filter").addEventListener("submit", (e) => { e.preventDefault(); events.restart(); });
  byId("events-older").addEventListener("click", () => events.loadOlder());
  byId("events-download").addEventListener("click", () => events.download().catch((error) => notice(error.message)));
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape") for (const d of document.querySelectorAll("details.menu[open]")) d.open = false;
  });
  // A click on a menu while offline does nothing; a click elsewhere closes the open ones.
  document.addEventListener("click", (e) => {
    const summary = e.target.closest("summary.action");
    if (summary && view.offlineSince !== null) e.preventDefault();
    for (const d of document.querySelectorAll("details.menu[open]")) if (!d.contains(e.target)) d.open = false;
  });
  loadAll().catch((error) => notice(error.message));
  connect();
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
