// The console in a real browser (Debian's chromium, driven headless by
// playwright-core) against tkraid serve on an emulated machine: disks seen,
// a mirror created from a disk holding ext4, its progress followed to the
// end, a hot spare chosen, a member unplugged and the spare's rebuild started
// by itself, the events, the typed removal; then e2fsck and file checksums on what the disks hold.
// The drawn controller follows unplug, plug and failure live; the events are
// paged back through the event log, filtered and downloaded; a stopped
// server greys the page and a restarted one asks for its new token. The
// states a live machine shows only by chance run on made-up answers
// (fixture_test.mjs).
//
//   node console_test.mjs BUILD_DIR [SCREENSHOT_DIR]
//
// With TKRAID_CONSOLE_WINE naming tkraid.exe, the machine is put behind the
// Wine test driver in the prefix WINEPREFIX (scripts/wine-machine.sh, with
// the driver TKRAID_WINE_DRIVER and the host TKRAID_WINE_HOST) and served by
// wine tkraid.exe serve instead.
import { execFileSync, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { checkContrast } from "./contrast.mjs";
import { runFixtureTests } from "./fixture_test.mjs";

const buildDir = path.resolve(process.argv[2] || "build/ci");
const shots = process.argv[3] ? path.resolve(process.argv[3]) : null;
const tkraid = path.join(buildDir, "tools/tkraid/tkraid");
const lab = path.join(buildDir, "tools/tkraid-lab/tkraid-lab");
const work = fs.mkdtempSync(path.join(os.tmpdir(), "tkraid-browser-"));
const machine = path.join(work, "machine");
const image = (disk) => path.join(machine, "disks", `c0d${disk}.img`);
const wineTool = process.env.TKRAID_CONSOLE_WINE || "";
// A path as the server takes it: under Wine, on drive Z:.
const serverPath = (file) => (wineTool ? `Z:${file.replaceAll("/", "\\")}` : file);
const hostileModel = "<img src=x onerror=alert(1)>";
const hostileName = "<script>alert(1)";

function run(program, args) {
  return execFileSync(program, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
}
const labRun = (...args) => run(lab, ["--machine", machine, ...args]);
const sha256 = (data) => createHash("sha256").update(data).digest("hex");

// Disk 0 holds an ext4 file system with a few files; disk 3 holds the
// running system and carries a model name made of markup; disks 4 and 5
// hold an array whose name is markup.
function makeMachine() {
  run(lab, ["init", machine, "--disks", "6", "--size", "64M"]);
  const tree = path.join(work, "tree");
  fs.mkdirSync(path.join(tree, "docs"), { recursive: true });
  const files = { "hello.txt": "hello, mirror\n", "docs/big.bin": Buffer.alloc(3 << 20, 7).fill("x", 1000, 900000) };
  for (const [name, data] of Object.entries(files)) fs.writeFileSync(path.join(tree, name), data);
  run("mke2fs", ["-q", "-F", "-t", "ext4", "-d", tree, image(0), "60M"]);
  const toml = path.join(machine, "machine.toml");
  const text = fs.readFileSync(toml, "utf8").split("\n");
  let disk = -1;
  for (let i = 0; i < text.length; ++i) {
    if (text[i].startsWith("[[controller.disk]]")) ++disk;
    if (disk === 3 && text[i].startsWith("model")) text[i] = `model = "${hostileModel}"`;
  }
  fs.writeFileSync(toml, text.join("\n"));
  labRun("os-disk", "3");
  run(tkraid, ["--machine", machine, "create", hostileName, "--level", "raid0", "--disks", "4,5", "--yes"]);
  writeOldEvents();
  return Object.fromEntries(Object.entries(files).map(([name, data]) => [name, sha256(data)]));
}

// What an earlier monitor logged: 130 events, every tenth critical and
// about the array "old", from long before this server started.
const oldEvents = 130;
function writeOldEvents() {
  fs.mkdirSync(path.join(work, "state"), { recursive: true });
  const lines = [];
  for (let n = 0; n < oldEvents; ++n) {
    const critical = n % 10 === 0;
    lines.push(JSON.stringify({ schema: 1, time: new Date(Date.UTC(2026, 10, 1, 0, n)).toISOString(), unix_time: Date.UTC(2026, 10, 1, 0, n) / 1000,
      event: critical ? "DegradedArray" : "TestMessage", severity: critical ? "critical" : "info", controller: 0,
      array: critical ? { index: 9, id: 9, name: "old" } : null, disk: null, text: `old event ${n}` }));
  }
  fs.writeFileSync(path.join(work, "state", "events.jsonl"), lines.join("\n") + "\n");
}

function startServer(port = 0) {
  const tokenFile = path.join(work, "serve.token");
  const args = ["--config", serverPath(path.join(work, "tkraid.toml")),
    "--state-dir", serverPath(path.join(work, "state")), "serve", "--listen", `127.0.0.1:${port}`,
    "--token-file", serverPath(tokenFile), "--interval", "0.3"];
  const [program, programArgs] = wineTool ? [process.env.WINE || "wine", [wineTool, ...args]]
    : [tkraid, ["--machine", machine, ...args]];
  const child = spawn(program, programArgs, { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/(http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]+))/);
      if (m) resolve({ child, url: m[1], port: Number(m[2]), token: m[3] });
    });
    child.on("exit", (code) => reject(new Error(`tkraid serve ended with ${code}: ${out}`)));
  });
}

function stopServer(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve();
    child.on("exit", resolve);
    child.kill(wineTool ? "SIGINT" : "SIGTERM"); // Ctrl+C is a Windows console program's stop
  });
}

// Another server on another loopback port, as any local user could run: it
// records every request it gets, and its page tries to reach the console's API.
function startSpy(consolePort) {
  const seen = [];
  const page = `<!doctype html><title>spy</title><img src="/pixel.png">
<script>
fetch("/probe", { credentials: "include" });
fetch("http://127.0.0.1:${consolePort}/api/v1/disks", { credentials: "include" })
  .then((r) => r.text()).then((t) => fetch("/leak?" + encodeURIComponent(t.slice(0, 200)))).catch(() => fetch("/blocked"));
</script>`;
  const server = http.createServer((req, res) => {
    seen.push({ url: req.url, headers: req.headers });
    res.setHeader("Content-Type", req.url === "/" ? "text/html" : "text/plain");
    res.end(req.url === "/" ? page : "");
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, seen, port: server.address().port })));
}

// The token never reaches another port of the same host: no cookie, no
// Referer, no header, and the console's API refuses the other page's calls.
async function checkOtherPortSeesNoToken(browser, context, consolePort, token) {
  const spy = await startSpy(consolePort);
  try {
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${spy.port}/`);
    await page.waitForFunction(() => true);
    for (let i = 0; i < 50 && !spy.seen.some((r) => r.url === "/blocked" || r.url.startsWith("/leak")); ++i)
      await new Promise((resolve) => setTimeout(resolve, 100));
    await page.close();
    assert.ok(spy.seen.length >= 3, `the spy saw ${spy.seen.length} requests`);
    for (const request of spy.seen) {
      const text = JSON.stringify(request);
      assert.ok(!text.includes(token), `the spy received the token: ${text}`);
      assert.ok(!("cookie" in request.headers), `the spy received a cookie: ${text}`);
    }
    const leak = spy.seen.find((r) => r.url.startsWith("/leak"));
    assert.ok(!leak || !decodeURIComponent(leak.url).includes("\"disks\""), "the other page read the disks");
  } finally {
    spy.server.close();
  }
}

// A restarted server has a new token: the page asks for it in its sign-in
// box rather than showing raw JSON, and goes on with it.
async function signInAfterRestart(page, server) {
  const again = await startServer(server.port);
  const dialog = page.getByRole("dialog", { name: "Sign in" });
  await dialog.waitFor({ timeout: 30000 });
  // A reload with the old token asks again, and shows no answer of the API.
  await page.reload();
  await dialog.waitFor({ timeout: 30000 });
  assert.ok(!(await page.locator("body").innerText()).includes('"schema"'));
  await shot(page, "console-signin");
  await dialog.getByLabel("Token").fill("not a token");
  await dialog.getByRole("button", { name: "Sign in" }).click();
  await dialog.getByText("64 hexadecimal digits").waitFor();
  await dialog.getByLabel("Token").fill(again.token);
  await dialog.getByRole("button", { name: "Sign in" }).click();
  await dialog.waitFor({ state: "hidden" });
  await page.locator("#connection.live").waitFor({ timeout: 20000 });
  await page.locator("#disks tbody tr").first().waitFor();
  assert.equal(await page.locator("body.offline").count(), 0);
  assert.equal(await page.getByRole("button", { name: "Create array…" }).isDisabled(), false);
  return again;
}

// A screenshot of the page, or of one part of it.
async function shot(page, name, part) {
  if (!shots) return;
  fs.mkdirSync(shots, { recursive: true });
  await (part || page).screenshot({ path: path.join(shots, `${name}.png`), type: "png" });
}

const card = (page, name) => page.locator(`article[data-array="${name}"]`);

async function checkDisksAndHostileText(page) {
  const rows = page.locator("#disks tbody tr");
  await rows.nth(5).waitFor();
  assert.equal(await rows.count(), 6);
  // Markup in a model name or an array name is shown as text and never runs.
  await page.getByRole("cell", { name: hostileModel, exact: true }).waitFor();
  assert.equal(await page.locator("#disks img").count(), 0);
  assert.equal(await card(page, hostileName).locator("h3").textContent(), hostileName);
  assert.equal(await page.locator("main script, main img").count(), 0);
  assert.match(await rows.nth(3).textContent(), /running system/);
}

async function createMirror(page) {
  await page.locator("#create-open").focus();
  await page.keyboard.press("Enter"); // the dialog opens from the keyboard
  const dialog = page.getByRole("dialog", { name: "Create an array" });
  await dialog.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), "create-name");
  // Only the disks that can be chosen are listed; "show all" lists the others with their reasons.
  const system = dialog.getByRole("checkbox", { name: /disk 3/ });
  assert.equal(await system.count(), 0, "the system disk is not offered");
  await dialog.getByLabel("Show all disks").check();
  assert.equal(await system.isDisabled(), true, "shown, but not selectable");
  assert.match(await dialog.locator("#create-disk-3-why").textContent(), /holds the running system/);
  assert.match(await dialog.locator("#create-disk-4-why").textContent(), /belongs to the array/);
  await dialog.getByLabel("Show all disks").uncheck();
  await dialog.getByLabel(/^Name/).focus();
  await page.keyboard.type("mirror");
  await dialog.getByRole("checkbox", { name: /^disk 0/ }).check();
  await dialog.getByRole("checkbox", { name: /^disk 1/ }).check();
  await dialog.getByLabel("Keep the data of").selectOption("0");
  const raid1 = dialog.getByRole("radio", { name: /^Raid 1 \(Mirror\)/ });
  await raid1.check();
  assert.equal(await dialog.getByRole("radio", { name: /^Raid 10/ }).isDisabled(), true);
  // The live summary: the level, the members in the order ticked, the size, what is lost.
  assert.match(await dialog.locator("#create-what").textContent(), /Raid 1 \(Mirror\) named "mirror"/);
  const slots = await dialog.locator("#create-slots li").allTextContents();
  assert.equal(slots.length, 2);
  assert.match(slots[0], /^slot 0: disk 0 \(.*64\.0 MiB\), data kept$/);
  assert.match(slots[1], /^slot 1: disk 1 \(.*64\.0 MiB\)$/);
  assert.match(await dialog.locator("#create-size").textContent(), /about 64\.0 MiB/);
  assert.match(await dialog.locator("#create-warning").textContent(), /data on disk 0 will be kept.*disk 1 will be destroyed/);
  const submit = dialog.getByRole("button", { name: "Create" });
  assert.equal(await submit.isDisabled(), true, "nothing happens before the name is typed again");
  await dialog.getByLabel("Type the array's name again").fill("mirror");
  const box = await submit.boundingBox();
  assert.ok(box.y + box.height <= page.viewportSize().height, `Create is below the fold at ${box.y}px`);
  await shot(page, "console-create");
  await submit.click();
  await dialog.waitFor({ state: "hidden" });
}

async function waitForTaskEnd(page, title) {
  const task = page.locator("#tasks li").filter({ hasText: title }).first();
  await task.waitFor();
  await page.waitForFunction((t) => [...document.querySelectorAll("#tasks li")].some(
    (li) => li.textContent.includes(t) && li.querySelector("progress")?.value === 100 && /done/.test(li.textContent)), title, { timeout: 60000 });
}

// A member unplugged with tkraid-lab makes the array critical; disk 2 then
// becomes a hot spare from its row and the spare's rebuild starts by itself.
// With the spare kept first, the rebuild may start before the page has
// fetched the critical state.
// The classes of a disk's tile in the drawn controller.
const tileClasses = (page, disk) => page.locator(`#board .tile[data-disk="${disk}"]`).first().getAttribute("class");
async function waitForTile(page, disk, pattern) {
  await page.waitForFunction(([d, p]) => {
    const t = document.querySelector(`#board .tile[data-disk="${d}"]`);
    return t && new RegExp(p).test(t.className);
  }, [disk, pattern.source], { timeout: 20000 });
}

async function degradeAndRebuildOntoSpare(page) {
  const mirror = card(page, "mirror");
  assert.match(await tileClasses(page, 1), /role-member state-ok/);
  labRun("unplug", "1");
  await mirror.locator(".state.critical").filter({ hasText: "critical" }).waitFor({ timeout: 20000 });
  await mirror.getByText("slot 1: missing").waitFor();
  // The unplugged member's position shows it missing; the summary turns degraded.
  await waitForTile(page, 1, /role-member state-missing/);
  await page.locator("#summary.degraded").waitFor();
  assert.match(await page.title(), /1 degraded/);
  await shot(page, "console-degraded");
  // The rebuild dialog says what is wrong and offers only the disks that can take the place.
  await mirror.getByRole("button", { name: "Rebuild mirror" }).click();
  const rebuild = page.getByRole("dialog", { name: "Rebuild an array" });
  assert.match(await rebuild.locator("#rebuild-text").textContent(), /^Array "mirror" is degraded: 1 of 2 members missing\./);
  const offered = await rebuild.locator("#rebuild-disk option").allTextContents();
  assert.deepEqual(offered.map((t) => t.replace(/:.*/, "")), ["disk 2"]);
  await rebuild.getByRole("button", { name: "Cancel" }).click();
  await rebuild.waitFor({ state: "hidden" });
  await page.getByRole("button", { name: "Keep disk 2 as a hot spare" }).click();
  await waitForTile(page, 2, /role-(spare|member)/);
  const events = page.locator("#events");
  await events.getByText("SpareActive", { exact: true }).first().waitFor({ timeout: 30000 });
  await mirror.locator(".state.normal").waitFor({ timeout: 60000 });
  await mirror.getByText("slot 1: disk 2 (current)").waitFor();
  await waitForTile(page, 2, /role-member state-ok/);
  for (const type of ["DegradedArray", "SpareActive", "RebuildStarted", "RebuildFinished", "TaskStarted", "TaskFinished"])
    await events.getByText(type, { exact: true }).first().waitFor({ timeout: 20000 });
  // The rebuild's events name the disk it wrote.
  for (const type of ["RebuildStarted", "RebuildFinished"]) {
    const item = events.locator("li").filter({ has: page.getByText(type, { exact: true }) }).first();
    assert.match(await item.textContent(), /onto disk 2\b/, type);
  }
  assert.equal(await page.locator("#tasks li strong").filter({ hasText: /^query/ }).count(), 0);
  await page.getByRole("button", { name: "Check mirrors" }).click();
  await page.locator("#notice").getByText("Every mirror is in step.").waitFor();
  await shot(page, "console-rebuilt");
  // Plugged back, the old member is a disk of its own; a failing one shows failed.
  labRun("plug", "1");
  await waitForTile(page, 1, /role-(free|unusable|member) state-ok/);
  labRun("fail", "1");
  await waitForTile(page, 1, /state-failed/);
}

// The events of the log from before the server started, paged back,
// filtered and downloaded.
async function checkHistory(page) {
  const events = page.locator("#events li");
  const older = page.getByRole("button", { name: "Show older events" });
  for (let i = 0; i < 10 && !(await older.isDisabled()); ++i) {
    await older.click();
    await page.waitForFunction(() => document.getElementById("events-status").textContent !== "Loading…");
  }
  await page.locator("#events-status").getByText("start of the event log").waitFor();
  const texts = await events.allTextContents();
  const old = texts.filter((t) => /old event \d+$/.test(t));
  assert.equal(old.length, oldEvents, "every event of the log is shown once");
  assert.ok(texts[texts.length - 1].endsWith("old event 0"), "the oldest event comes last");
  await page.locator("#events").evaluate((list) => { list.scrollTop = 0; });
  await shot(page, "console-history", page.locator("section[aria-labelledby=events-title]"));
  await page.getByLabel("Severity").selectOption("critical");
  await page.waitForFunction(() => [...document.querySelectorAll("#events li .type")].every((t) => t.classList.contains("critical")));
  await page.getByLabel("Event", { exact: true }).fill("DegradedArray");
  await page.getByLabel("Event", { exact: true }).press("Enter");
  await page.waitForFunction(() => [...document.querySelectorAll("#events li .type")].every((t) => t.textContent === "DegradedArray"));
  await page.getByLabel("Array", { exact: true }).selectOption({ label: "mirror" });
  await page.waitForFunction(() => !document.querySelector("#events li .text") ||
    [...document.querySelectorAll("#events li .text")].every((t) => t.textContent.includes("\"mirror\"")));
  assert.ok(!(await page.locator("#events").textContent()).includes("old event"));
  const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Download JSON Lines" }).click()]);
  const file = path.join(work, "events.jsonl");
  await download.saveAs(file);
  const lines = fs.readFileSync(file, "utf8").trim().split("\n").map((l) => JSON.parse(l));
  assert.ok(lines.length >= 1, "the download holds the events shown");
  for (const e of lines) assert.deepEqual([e.event, e.severity, e.array && e.array.name], ["DegradedArray", "critical", "mirror"]);
  await page.getByLabel("Array", { exact: true }).selectOption({ label: "all" });
  const all = await page.evaluate(() => document.querySelectorAll("#events li").length);
  await page.getByLabel("Severity").selectOption("");
  await page.getByLabel("Event", { exact: true }).fill("");
  await page.getByLabel("Event", { exact: true }).press("Enter");
  await page.waitForFunction((n) => document.querySelectorAll("#events li").length > n, all);
}

async function removeWithTypedName(page) {
  // The removal is in the card's menu, not on its face.
  const remove = card(page, "mirror").getByRole("button", { name: "Remove mirror" });
  assert.equal(await remove.isVisible(), false);
  await card(page, "mirror").getByLabel("More actions for mirror").click();
  await remove.click();
  const dialog = page.getByRole("dialog", { name: "Remove an array" });
  const submit = dialog.getByRole("button", { name: "Remove" });
  await dialog.getByLabel("Type the array's name").fill("mirro");
  assert.equal(await submit.isDisabled(), true);
  await dialog.getByLabel("Type the array's name").fill("mirror");
  await submit.click();
  await dialog.waitFor({ state: "hidden" });
  await card(page, "mirror").waitFor({ state: "detached", timeout: 20000 });
}

// A stopped server: the data greys, the page says since when, no action
// can be sent, and it keeps trying.
async function checkOffline(page, server) {
  await stopServer(server.child);
  await page.locator("body.offline").waitFor({ timeout: 20000 });
  assert.match(await page.locator("#connection").textContent(), /^Offline since \d\d:\d\d:\d\d: the data shown may be out of date/);
  assert.equal(await page.getByRole("button", { name: "Create array…" }).isDisabled(), true);
  assert.equal(await page.getByRole("button", { name: "Keep disk 0 as a hot spare" }).isDisabled(), true);
  assert.match(await page.title(), /^Offline/);
  await page.getByText(/Trying again in \d+ s/).waitFor();
  await shot(page, "console-offline");
}

async function checkPhoneWidth(browser, url) {
  const phone = await browser.newPage({ viewport: { width: 375, height: 740 } });
  await phone.goto(url);
  await phone.locator("#disks tbody tr").first().waitFor();
  const overflow = await phone.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the page is ${overflow}px wider than a phone`);
  await shot(phone, "console-phone");
  await phone.close();
}

function checkFiles(sums) {
  for (const disk of [0, 2]) {
    run("e2fsck", ["-fn", image(disk)]);
    for (const [name, sum] of Object.entries(sums)) {
      const data = execFileSync("debugfs", ["-R", `cat /${name}`, image(disk)], { stdio: ["ignore", "pipe", "ignore"], maxBuffer: 64 << 20 });
      assert.equal(sha256(data), sum, `disk ${disk}: ${name}`);
    }
  }
}

async function main() {
  const sums = makeMachine();
  if (wineTool) {
    const script = path.join(path.dirname(new URL(import.meta.url).pathname), "../../scripts/wine-machine.sh");
    run(script, ["start", machine, process.env.WINEPREFIX, process.env.TKRAID_WINE_DRIVER, process.env.TKRAID_WINE_HOST]);
  }
  let server = await startServer();
  const { url } = server;
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  let page = null;
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", headless: true, args });
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
    page = await context.newPage();
    const problems = [];
    page.on("dialog", (d) => { problems.push(`a dialog opened: ${d.message()}`); d.dismiss(); });
    page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    await page.goto(url);
    await page.locator("#disks tbody tr").first().waitFor();
    assert.equal(new URL(page.url()).hash, "", "the token leaves the address bar");
    assert.equal(await page.evaluate(() => document.cookie), "", "no cookie");
    await checkOtherPortSeesNoToken(browser, context, server.port, server.token);
    await checkDisksAndHostileText(page);
    await shot(page, "console-disks");
    await createMirror(page);
    await waitForTaskEnd(page, "create mirror");
    await card(page, "mirror").locator(".state.normal").waitFor({ timeout: 20000 });
    await shot(page, "console-mirror");
    await degradeAndRebuildOntoSpare(page);
    await checkHistory(page);
    assert.deepEqual(await checkContrast(page), [], "text with too little contrast");
    await removeWithTypedName(page);
    await checkOffline(page, server);
    server = await signInAfterRestart(page, server);
    await checkPhoneWidth(browser, server.url);
    await runFixtureTests(browser, new URL("/", server.url).href, shot);
    assert.deepEqual(problems, []);
  } catch (error) {
    // What the page showed when it went wrong, for the log of a failed run.
    if (page) {
      console.error("page text:", await page.locator("main").innerText().catch(() => "(none)"));
      await page.screenshot({ path: path.join(work, "failure.png"), fullPage: true }).catch(() => {});
    }
    throw error;
  } finally {
    await browser.close();
    await stopServer(server.child);
  }
  checkFiles(sums);
  fs.rmSync(work, { recursive: true, force: true });
  console.log("browser tests passed");
}

main().catch((error) => {
  console.error(error);
  console.error(`left for a look: ${work}`);
  process.exit(1);
});
