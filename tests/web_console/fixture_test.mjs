// The console's page against answers made up by the test (the page's files
// come from the server at BASE_URL; every /api/v1 call is answered here), for
// the states that a live machine shows only for a moment or by chance: a
// task's figures seen at two times, parity that needs initialising, arrays
// that cannot be rebuilt, a task that ends after its start was announced,
// the summary, the drawn controller, phone width, and the colours' contrast.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { checkContrast } from "./contrast.mjs";

const disk = (id, more) => ({ controller: 0, id, channel: id % 4, position: id < 4 ? "Master" : "Slave", kind: "3G NCQ HDD",
  model: `MODEL-${id}`, serial: `SERIAL-${id}-ABCDEFGHIJ`, capacity_sectors: 131072, capacity_gb: 0, status: "Normal", status_bits: 0,
  failed: false, member_state: null, array: null, array_hex: null, array_raid_type: null, former_member_of: null,
  free_sectors: 131072, available: true, system: false, ...more });

const array = (name, more) => ({ controller: 0, index: 0, array_id: 0, name, name_hex: "", raid_type: 1, level: "RAID 1 (Mirror)",
  size_sectors: 131072, block_size_code: null, block_size: null, state: 1, state_name: "normal", members: [0, 1],
  current_members: [true, true], present_members: 2, task: null, system: false, health: "ok", health_reason: null,
  rebuild_onto: [], busy: false, ...more });

// A machine of eight disks: a mirror being rebuilt, a RAID 5 whose parity
// still needs initialising, a healthy RAID 5, a failed stripe, a degraded
// mirror with no disk to rebuild onto, a failed disk, a hot spare.
export function fixtureState() {
  const member = (id, name, more) => disk(id, { array: name, available: false, free_sectors: 0, ...more });
  return {
    schema: 1,
    disks: [member(0, "media"), member(1, "media"), member(2, "parity"), member(3, "parity"), member(4, "parity"),
      member(5, "lonely"), disk(6, { failed: true, available: false, status: "Failed" }), disk(7, { system: true, available: false })],
    arrays: [
      array("media", { array_id: 1, index: 1, state: 4, state_name: "rebuilding", task: { kind: 3, name: "rebuilding", percent: 33 },
        current_members: [true, false], health: "degraded", health_reason: "a member is being rebuilt", busy: true }),
      array("parity", { array_id: 2, index: 2, raid_type: 4, level: "RAID 5", members: [2, 3, 4], current_members: [true, true, true],
        task: { kind: 2, name: "initialising", percent: 0 }, health: "degraded", health_reason: "its parity is not complete", size_sectors: 262144 }),
      array("lonely", { array_id: 3, index: 3, state: 3, state_name: "critical", members: [5, null], current_members: [true, null],
        health: "degraded", health_reason: "1 of 2 members missing", rebuild_onto: [] }),
      array("healthy5", { array_id: 4, index: 4, raid_type: 4, level: "RAID 5", members: [8, 9, 10], current_members: [true, true, true] }),
      array("gone", { array_id: 5, index: 5, raid_type: 0, level: "RAID 0 (Stripe)", state: 3, state_name: "critical", members: [null, null],
        current_members: [null, null], health: "failed", health_reason: "2 of 2 members missing", rebuild_onto: [6] }),
    ],
  };
}

// The console's own task of the rebuild: its child last said 40 %, while
// the array's snapshot, a moment older, says 33 %.
const rebuildTask = { id: 7, action: "rebuild", array: "media", state: "running", exit_code: null, message: null, phase: "rebuilding",
  percent: 40, bytes_per_second: 10485760, seconds_left: 180, seconds_running: 20, output: [] };

// Answers every API call of `page` from `answers` (path -> body, or a
// function of the request); the live stream waits until `stream.open()`
// and then sends `stream.frames`.
export async function answerApi(page, answers, stream) {
  await page.route((url) => url.pathname.startsWith("/api/"), async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === "/api/v1/events/stream") {
      await stream.opened;
      return route.fulfill({ status: 200, headers: { "content-type": "text/event-stream" }, body: stream.frames.join("") });
    }
    const answer = answers[`${route.request().method()} ${url.pathname}`];
    const body = typeof answer === "function" ? answer(route.request(), url) : answer;
    if (body === undefined) return route.fulfill({ status: 404, contentType: "application/json", body: JSON.stringify({ error: "not in the fixture" }) });
    return route.fulfill({ status: body.status || 200, contentType: "application/json", body: JSON.stringify(body) });
  });
}

export function gate() {
  let open;
  const opened = new Promise((resolve) => { open = resolve; });
  return { opened, open, frames: [] };
}

// The server's events since its start, more than one answer holds: served
// as the server does, at most `limit` of them after `after`, oldest first.
const serverEvents = Array.from({ length: 1200 }, (_, i) => ({ id: i + 1, event: "TaskFinished", severity: "info",
  unix_time: 1700000000 + i, time: new Date((1700000000 + i) * 1000).toISOString(), array: null, text: `server event ${i + 1}` }));

function recentEvents(request, url) {
  const after = Number(url.searchParams.get("after") || 0);
  const limit = Math.min(500, Number(url.searchParams.get("limit") || 100));
  const events = serverEvents.filter((e) => e.id > after).slice(0, limit);
  return { schema: 1, events, next: events.length ? events[events.length - 1].id : after };
}

function baseAnswers(state) {
  return {
    "GET /api/v1/state": state,
    "GET /api/v1/disks": { schema: 1, disks: state.disks },
    "GET /api/v1/arrays": { schema: 1, arrays: state.arrays },
    "GET /api/v1/tasks": { schema: 1, tasks: [rebuildTask] },
    "GET /api/v1/events": recentEvents,
    "GET /api/v1/events/history": { schema: 1, events: [], before: null, damaged: 0 },
    "GET /api/v1/spares": { schema: 1, spares: [{ controller: 0, disk: 6, array: null }] },
  };
}

const card = (page, name) => page.locator(`article[data-array="${name}"]`);

async function checkOneFigureAndActions(page) {
  const media = card(page, "media");
  await media.locator("progress").waitFor();
  const cardValue = await media.locator("progress").evaluate((p) => p.value);
  const taskValue = await page.locator("#tasks li[data-task='7'] progress").evaluate((p) => p.value);
  assert.equal(cardValue, 33, "the card shows the array's own figure");
  assert.equal(taskValue, cardValue, "the Tasks panel shows the same figure as the card");
  assert.match(await media.locator(".progress .figures").textContent(), /33 % · 10\.0 MiB\/s · 3 min left/);
  // The summary carries the worst health and the running task, and so does the title.
  const summary = page.locator("#summary");
  assert.match(await summary.textContent(), /^1 array ok · 3 degraded · 1 failed · rebuilding 33 %, 3 min left · initialising 0 %$/);
  assert.match(await summary.getAttribute("class"), /\bfailed\b/);
  assert.match(await page.title(), /1 failed/);
  const actions = async (name) => (await card(page, name).locator(".actions button, .actions summary").allTextContents()).map((t) => t.trim());
  assert.deepEqual(await actions("media"), [], "nothing to do while the rebuild runs");
  assert.deepEqual(await actions("parity"), ["Initialise parity", "More ▾", "Remove…"]);
  assert.deepEqual(await actions("healthy5"), ["More ▾", "Remove…"], "healthy parity needs no initialising");
  assert.deepEqual(await actions("lonely"), ["More ▾", "Remove…"], "no disk to rebuild onto: no Rebuild");
  assert.deepEqual(await actions("gone"), ["More ▾", "Remove…"], "a failed array offers no rebuild");
  // Remove is in a menu, not on the card's face.
  assert.equal(await card(page, "healthy5").getByRole("button", { name: "Remove healthy5" }).isVisible(), false);
}

// The controller drawn: a tile per disk by role and state, empty positions,
// and the members of the array under the pointer highlighted.
async function checkBoard(page) {
  const tile = (id) => page.locator(`#board .tile[data-disk="${id}"]`);
  const classes = async (id) => (await tile(id).getAttribute("class")).split(" ").sort().join(" ");
  assert.equal(await classes(0), "role-member state-ok tile");
  assert.equal(await classes(1), "role-member state-stale tile", "the disk being rebuilt is out of date");
  assert.equal(await classes(6), "role-spare state-failed tile");
  assert.equal(await classes(7), "role-system state-ok tile");
  assert.equal(await page.locator("#board .tile.empty").count(), 0);
  await card(page, "parity").hover();
  const lit = (await page.locator("#board .tile.highlight").evaluateAll((ts) => ts.map((t) => t.dataset.disk))).sort();
  assert.deepEqual(lit, ["2", "3", "4"]);
}

// A task whose start was announced: once it ends, the notice says so.
async function checkNoticeFollowsTask(page, stream) {
  await card(page, "parity").getByRole("button", { name: "Initialise the parity of parity" }).click();
  await page.locator("#notice").getByText("Started: init parity.").waitFor();
  // Someone at the keyboard keeps the focus while the cards are redrawn.
  await card(page, "healthy5").focus();
  stream.frames.push(`event: task\ndata: ${JSON.stringify({ ...rebuildTask, id: 8, action: "init", array: "parity", state: "done", percent: null })}\n\n`);
  stream.open();
  await page.locator("#notice").getByText("Finished: init parity.").waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Array healthy5");
  const done = page.locator("#tasks li[data-task='8']");
  assert.equal(await done.locator("progress").evaluate((p) => p.value), 100, "a finished task's bar is full");
}

// The rate and time left that the page works out from the figures it saw
// (for work it did not start), and the chart of the rate.
async function checkRateFromSamples(page) {
  const result = await page.evaluate(async () => {
    const { ProgressLog, rateChart } = await import("/console-board.js");
    const log = new ProgressLog();
    // A mirror of 100 MiB: each per cent is 1 MiB written onto the new member.
    const mirror = { controller: 0, array_id: 9, raid_type: 1, members: [0, 1], size_sectors: 204800, task: { kind: 3, percent: 10 } };
    for (const [second, percent] of [[0, 10], [10, 20], [20, 40]]) {
      mirror.task = { kind: 3, percent };
      log.note(mirror, second * 1000);
    }
    const e = log.estimate(mirror);
    return { rate: e.rate, left: e.secondsLeft, rates: e.rates, points: rateChart(e.rates, "r").querySelector("polyline").getAttribute("points").split(" ").length };
  });
  const mib = 1 << 20;
  assert.equal(result.rate, 1.5 * mib, "30 MiB in 20 s");
  assert.equal(result.left, 40, "60 per cent left at 1.5 per cent a second");
  assert.deepEqual(result.rates, [mib, 2 * mib]);
  assert.equal(result.points, 2);
}

async function checkPhone(browser, baseUrl, state) {
  const phone = await browser.newPage({ viewport: { width: 375, height: 740 } });
  await pageFilesFrom(phone, process.env.CONSOLE_ASSETS);
  await answerApi(phone, baseAnswers(state), gate());
  await phone.goto(baseUrl);
  await phone.locator("#disks tbody tr").first().waitFor();
  const overflow = await phone.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the page is ${overflow}px wider than a phone`);
  // The table became stacked rows: every cell of a disk is on screen, labelled.
  const cells = await phone.locator("#disks tbody tr").first().locator("td").evaluateAll((tds) =>
    tds.map((td) => ({ label: td.dataset.label, right: td.getBoundingClientRect().right, before: getComputedStyle(td, "::before").content })));
  for (const c of cells) {
    assert.ok(c.right <= 375, `${c.label} is cut off at ${c.right}px`);
    assert.equal(c.before, `"${c.label}"`);
  }
  await phone.close();
}

// CONSOLE_ASSETS=DIR serves the page's files from DIR instead (to try the
// checks on another version of the page).
async function pageFilesFrom(page, dir) {
  if (!dir) return;
  await page.route((url) => !url.pathname.startsWith("/api/"), (route) => {
    const name = new URL(route.request().url()).pathname.slice(1) || "console.html";
    const type = name.endsWith(".js") ? "text/javascript" : name.endsWith(".css") ? "text/css" : "text/html";
    route.fulfill({ status: 200, contentType: type, body: fs.readFileSync(path.join(dir, path.basename(name))) });
  });
}

export async function runFixtureTests(browser, baseUrl, shot) {
  const state = fixtureState();
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  const stream = gate();
  await pageFilesFrom(page, process.env.CONSOLE_ASSETS);
  await answerApi(page, { ...baseAnswers(state),
    "POST /api/v1/arrays/parity/init": { status: 202, schema: 1, task: { ...rebuildTask, id: 8, action: "init", array: "parity", percent: null } } }, stream);
  await page.goto(baseUrl);
  await checkOneFigureAndActions(page);
  await checkBoard(page);
  await shot(page, "console-dashboard-states");
  const low = await checkContrast(page);
  assert.deepEqual(low, [], "text with too little contrast");
  // The checker itself finds faint text, also on a tinted background.
  await page.evaluate(() => document.querySelector("main").append(Object.assign(document.createElement("p"),
    { id: "faint", textContent: "faint", style: "color: #999; background: #eee" })));
  assert.deepEqual((await checkContrast(page)).map((f) => f.text), ["faint"]);
  await page.evaluate(() => document.getElementById("faint").remove());
  await checkRateFromSamples(page);
  // The newest of the server's events is listed first, past the first answer's 500.
  assert.equal(await page.locator("#events li .text").first().textContent(), "server event 1200");
  await checkNoticeFollowsTask(page, stream);
  assert.deepEqual(problems, []);
  await page.close();
  await checkPhone(browser, baseUrl, state);
}

// Alone: node fixture_test.mjs BASE_URL (or any URL with CONSOLE_ASSETS).
if (import.meta.url === `file://${process.argv[1]}`) {
  const { chromium } = await import("playwright-core");
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", headless: true, args });
  try {
    await runFixtureTests(browser, process.argv[2] || "http://127.0.0.1:9/", async () => {});
    console.log("fixture tests passed");
  } finally {
    await browser.close();
  }
}
