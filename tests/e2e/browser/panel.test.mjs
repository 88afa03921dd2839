// The control panel page of the real program, driven in Debian's chromium.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { spawn } from "node:child_process";
import { App, DEAD, MASKED, SECRET, binary, freePort, launch, openFromProgram, openPanel, waitFor } from "./harness.mjs";
import { audit, auditSchemes } from "./axe.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = path.join(here, "artifacts");
const PAGES = ["overview", "hub", "weather", "apps", "settings"];

// Every page in turn: a screenshot for a look by eye and an accessibility audit that must find
// nothing serious or critical (contrast, names, roles) in the scheme the page shows.
async function shoot(page, scheme) {
  fs.mkdirSync(artifacts, { recursive: true });
  const findings = [];
  for (const p of PAGES) {
    await page.evaluate((id) => (location.hash = id), p);
    await page.waitForFunction((id) => document.getElementById("p-" + id).classList.contains("on"), p);
    await page.screenshot({ path: path.join(artifacts, `${p}-${scheme}.png`), fullPage: true });
    for (const f of await audit(page)) findings.push(`${p} (${scheme}) ${f}`);
  }
  assert.deepEqual(findings, []);
}

describe("control panel page", () => {
  let app, browser;
  before(async () => {
    app = new App();
    await app.start();
    browser = await launch();
    // The player's browser, opened by the program: it keeps a session from then on.
    const page = await openFromProgram(browser.ctx, app, app.openedPage);
    assert.equal(page.url(), app.origin + "/");
    await page.close();
  });
  after(async () => {
    await browser?.ctx.close();
    if (browser) fs.rmSync(browser.profile, { recursive: true, force: true });
    await app?.stop();
  });

  test("opens through a one-time login, then from a bookmark; elsewhere it says how to get in", async () => {
    const fresh = await launch();
    const other = await launch();
    try {
      // A browser that never got a login: the page says how to get in, and the API refuses it.
      const locked = await openPanel(fresh.ctx, app, "#settings");
      assert.equal(await locked.isVisible("#gate"), true);
      assert.match(await locked.textContent("#gate"), /opens only from Tillvale Link/);
      assert.equal(await locked.isVisible("#p-settings"), false);
      assert.equal(await locked.isVisible("#bStop"), false);
      assert.equal((await fetch(app.origin + "/api/status")).status, 401);
      // The address the program opened names a forwarding page of the user's alone, and holds no key.
      assert.ok(!app.openedPage.includes(app.key));
      assert.equal(app.openedMode, 0o600);
      assert.equal(app.pageText(app.openedPage), "", "a page goes once its login is spent");

      // A second start opens the running panel through a login of its own.
      const second = spawn(binary, [], { env: app.env, stdio: "ignore" });
      assert.equal(await new Promise((resolve) => second.on("exit", resolve)), 0);
      await waitFor(() => app.opened().length === 2, "the second start to open the browser");
      const file = app.opened()[1];
      assert.notEqual(file, app.openedPage);
      assert.ok(!file.includes(app.key) && !app.pageText(file).includes(app.key));
      const login = /login=([0-9a-f]{64})/.exec(app.pageText(file))[1];
      const page = await openFromProgram(fresh.ctx, app, file);
      assert.equal(page.url(), app.origin + "/", "the login leaves the address");
      await page.waitForFunction(() => document.getElementById("log").textContent.includes("started"));
      assert.equal(await page.isVisible("#gate"), false);
      // The window that said how to get in wakes up with the session too.
      await locked.waitForSelector("#p-settings.on", { timeout: 10000 });
      assert.equal(await locked.isVisible("#gate"), false);
      // The session lives in the page's own storage; there is no cookie.
      const session = await page.evaluate(() => localStorage.getItem("tl_session"));
      assert.match(session, /^[0-9a-f]{64}$/);
      assert.notEqual(session, app.key);
      assert.deepEqual(await fresh.ctx.cookies(), []);
      // The same login a second time, in another browser, opens nothing; its page is gone.
      await waitFor(() => !fs.existsSync(file), "the spent login's page to go");
      const reused = await openPanel(other.ctx, app, "#login=" + login);
      assert.equal(await reused.isVisible("#gate"), true);
      assert.equal(await reused.evaluate(() => localStorage.getItem("tl_session")), null);
      // A bookmark of the panel works in the browser that got in.
      const again = await openPanel(fresh.ctx, app);
      await again.waitForFunction(() => document.getElementById("log").textContent.includes("started"));
      for (const p of [locked, page, again]) assert.deepEqual(p.errors, []);
      await page.close();
      await again.close();
    } finally {
      for (const b of [fresh, other]) {
        await b.ctx.close();
        fs.rmSync(b.profile, { recursive: true, force: true });
      }
    }
  });

  test("another port of this PC never receives a credential", async () => {
    // A server another local user runs on another port, and a page of it that tries to reach the
    // panel and read the panel's session.
    const seen = [];
    const server = http.createServer((req, res) => {
      seen.push({ url: req.url, headers: req.headers });
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end(`<!doctype html><p>elsewhere</p><script>
        window.stolen = localStorage.getItem("tl_session");
        fetch(${JSON.stringify(app.origin + "/api/status")}, { mode: "no-cors", credentials: "include" })
          .then((r) => (window.reached = r.type), (e) => (window.reached = "refused"));
        new Image().src = ${JSON.stringify(app.origin + "/radar.png")};
        </script>`);
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    try {
      const there = `http://127.0.0.1:${server.address().port}`;
      // The logged-in browser is sent there from the panel (as a hostile link would), and a page
      // of the panel's port is open meanwhile.
      const panel = await openPanel(browser.ctx, app);
      const session = await panel.evaluate(() => localStorage.getItem("tl_session"));
      assert.match(session, /^[0-9a-f]{64}$/);
      await panel.evaluate((u) => void setTimeout(() => (location.href = u), 0), there + "/from-the-panel");
      await panel.waitForURL(there + "/from-the-panel");
      const page = await browser.ctx.newPage();
      await page.goto(there + "/typed");
      await page.waitForFunction(() => window.reached !== undefined);
      assert.equal(await page.evaluate(() => window.stolen), null, "another origin reads nothing of the panel's storage");
      assert.deepEqual(seen.map((r) => r.url).filter((u) => u !== "/favicon.ico"), ["/from-the-panel", "/typed"]);
      const sent = JSON.stringify(seen);
      for (const { headers } of seen) {
        assert.equal(headers.cookie, undefined);
        assert.equal(headers.authorization, undefined);
      }
      assert.ok(!sent.includes(app.key) && !sent.includes(session));
      assert.deepEqual(await browser.ctx.cookies(), []);
      await panel.close();
      await page.close();
    } finally {
      server.close();
    }
  });

  test("renders the snapshot in the light scheme", async () => {
    const page = await openPanel(browser.ctx, app);
    await page.emulateMedia({ colorScheme: "light" });
    assert.equal(await page.textContent("#ptitle"), "Overview");
    assert.equal(await page.textContent("#psub"), "Everything at a glance");
    await page.waitForFunction(() => document.getElementById("log").textContent.includes("Tillvale Link 3.5.0 started"));
    assert.match(await page.textContent("#tGame"), /connected|not found/);
    assert.equal(await page.textContent("#tCode"), "-");
    // The first live cycle runs at start; with every weather service unreachable it still names the place.
    await page.waitForFunction(() => document.getElementById("nowBox").textContent.includes("Erick, OK"));
    assert.match(await page.textContent("#players"), /Nobody yet\./);
    // Hub address set but unreachable: the pill is not "connected".
    assert.match(await page.textContent("#tHub"), /connecting|problem/);
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, "rgb(243, 245, 241)");
    await shoot(page, "light");
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("follows the dark scheme", async () => {
    const page = await openPanel(browser.ctx, app);
    await page.emulateMedia({ colorScheme: "dark" });
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, "rgb(20, 25, 21)");
    await shoot(page, "dark");
    await page.close();
  });

  test("renders every card of a full snapshot", async () => {
    // The program's own snapshot, dressed with a live document, a connected hub, players and
    // downloads, served to the page in place of the real answer.
    const real = await (await app.fetch("/api/status")).json();
    const now = Math.floor(Date.now() / 1000);
    const frames = ["radar_101500_0.png", "radar_101500_1.png", "radar_101500_2.png"];
    let snapshot = {
      ...real,
      gameOK: true,
      linkFolder: "C:/Users/farmer/Documents/My Games/FarmingSimulator2025/modSettings/QZ25_Tillvale_Mod/link",
      gameInstall: "Proton (Steam app 2300320)",
      running: false,
      lastRun: now - 60,
      aiCount: 4,
      config: { ...real.config, hubURL: "http://hub.example", hubCode: "555-0101", hubName: "farmer" },
      hub: {
        info: { name: "Test <Hub>", motd: "Welcome & have fun", players: 12, discord: true, features: { gram: true, ai: true, calls: true, dealer: false } },
        error: "",
        lastSync: now - 120,
        aiLeft: 5,
        nameError: "",
        players: [
          { name: "Ann", code: "555-0102", active: true, lastUse: now - 30 },
          { name: "<i>Bo</i>", code: "555-0103", active: false, lastUse: now - 3600 },
        ],
      },
      update: { state: "downloading", installed: "1.0", kind: "zip", latest: "1.1", size: 1000, done: 420, progress: 0.42, error: "", checked: "", applied: "" },
      modStore: [{ name: "Big<Tractor>.zip", done: 250, size: 1000, progress: 0.25 }],
      downloads: [
        { id: "c", title: "Harvest Film", progress: 0.42, state: "downloading", file: "", error: "" },
        { id: "b", title: "Old Tractors", progress: 1, state: "done", file: "b.ogv", error: "" },
        { id: "a", title: "Broken", progress: 0, state: "failed", file: "", error: "the server sent a bad download" },
      ],
      live: {
        version: 1, place: "Erick, OK", lat: 35.2148, lon: -99.8665, every: 10, updated: "2025-03-03 10:15", epoch: now - 60,
        now: { tempC: 21.7, text: "Partly Cloudy", windKmh: 16.1, windDir: "SW", humidity: 40, kind: "PARTIALLY_CLOUDY", station: "Elk City" },
        forecast: [
          { name: "Today", tempC: 24, isDay: true, text: "Sunny", detail: "", pop: 0, wind: "S 10 mph", kind: "SUN" },
          { name: "Tonight", tempC: 9.5, isDay: false, text: "Showers", detail: "", pop: 60, wind: "S 5 mph", kind: "RAIN" },
          { name: "Tuesday", tempC: 18, isDay: true, text: "Storms", detail: "", pop: 30, wind: "W", kind: "THUNDER" },
        ],
        alerts: [
          { id: "1", event: "Tornado Warning", headline: "<script>window.hacked=1</script>until 11 AM", severity: "Extreme", expires: "", text: "" },
          { id: "2", event: "Wind Advisory", headline: "Gusts to 45 mph", severity: "Moderate", expires: "", text: "" },
        ],
        radar: { station: "KFDR", file: frames[2], time: "10:15", frames },
        news: [{ title: "Crop progress <b>report</b>", source: "USDA", date: "Mar 3", text: "" }],
        errors: [],
      },
    };
    const logo = Buffer.from(await (await app.fetch("/logo.png")).arrayBuffer());
    const page = await browser.ctx.newPage();
    const radarAsked = [];
    await page.route("**/api/status", (route) => route.fulfill({ json: snapshot }));
    await page.route("**/radar.png*", (route) => {
      radarAsked.push(new URL(route.request().url()).searchParams.get("f"));
      route.fulfill({ body: logo, contentType: "image/png" });
    });
    await page.goto(app.origin + "/");
    await page.waitForFunction(() => document.getElementById("stext").textContent.startsWith("Live · "));
    assert.equal(await page.textContent("#stext"), "Live · 1 minute ago");
    assert.equal(await page.getAttribute("#sdot", "class"), "dot green");
    assert.equal(await page.textContent("#tGame"), "connected");
    assert.equal(await page.textContent("#tGameSub"), "Last update 1 minute ago");
    assert.equal(await page.textContent("#tUpd"), "downloading");
    assert.equal(await page.getAttribute("#updProgress", "data-progress"), "42");
    assert.equal(await page.getAttribute("#msDownloads > div", "data-progress"), "25");
    assert.equal((await page.textContent("#msDownloads")).trim(), "Mod store: Big<Tractor>.zip 25%");
    assert.equal(await page.textContent("#tHub"), "connected");
    assert.equal(await page.textContent("#tHubSub"), "Test <Hub> · synced 2 minutes ago");
    assert.equal(await page.textContent("#tCode"), "555-0101");
    await page.evaluate(() => localStorage.setItem("pl_unit", "F"));
    await page.click(".unit button[data-unit=F]");
    assert.equal(await page.textContent("#nowBox .temp"), "71°");
    assert.match(await page.textContent("#nowBox"), /Erick, OK · Wind SW 10 mph · 40% humidity · Elk City/);
    assert.equal(await page.locator("#nowBox .alert.severe").count(), 1);
    assert.equal(await page.evaluate(() => window.hacked), undefined);
    assert.match(await page.textContent("#nowBox .alert.severe"), /<script>/);
    await page.click(".unit button[data-unit=C]");
    assert.equal(await page.textContent("#nowBox .temp"), "22°");
    assert.match(await page.textContent("#nowBox"), /Wind SW 16 km\/h/);
    const rows = await page.locator("#players tr").allTextContents();
    assert.deepEqual(rows, ["PlayerNumberStatus", "Ann555-0102playing", "<i>Bo</i>555-010360 minutes ago"]);

    await page.evaluate(() => (location.hash = "weather"));
    assert.match(await page.textContent("#radarCap"), /^KFDR · (latest|loop) · 10:15$/);
    assert.equal(await page.textContent("#newsBox"), "Crop progress <b>report</b>USDA · Mar 3");
    const cards = await page.locator("#forecastBox > div").allTextContents();
    assert.deepEqual(cards, ["Today24°Sunny", "Tonight10°Showers60% rain", "Tuesday18°Storms30% rain"]);
    // The loop steps through the frames every 600 ms, starting at the newest.
    const seen = new Set(), captions = new Set();
    for (let i = 0; i < 40 && (seen.size < 3 || captions.size < 2); i++) {
      const [frame, cap] = await page.evaluate(() => [document.getElementById("radarImg").dataset.frame, document.getElementById("radarCap").textContent]);
      seen.add(frame);
      captions.add(cap + (frame.endsWith("_2.png") ? " newest" : ""));
      await page.waitForTimeout(150);
    }
    assert.equal(seen.size, 3);
    assert.ok(captions.has("KFDR · latest · 10:15 newest"), [...captions].join(", "));
    assert.ok(captions.has("KFDR · loop · 10:15"), [...captions].join(", "));
    assert.ok(frames.every((f) => radarAsked.includes(f)));

    await page.evaluate(() => (location.hash = "hub"));
    assert.equal(await page.textContent("#bWeb"), "Sign in as someone else");
    assert.equal(await page.isVisible("#pwSection"), false);
    assert.equal(await page.textContent("#bDiscord"), "Connect Discord");
    assert.equal(await page.locator("#hubCard .pill.lit").count(), 3);
    assert.match(await page.textContent("#hubCard"), /12 players · synced 2 minutes ago · 5 AI answers left today/);
    assert.match(await page.textContent("#hubCard"), /Welcome & have fun/);

    await page.evaluate(() => (location.hash = "apps"));
    assert.match(await page.textContent("#downloads"), /Harvest Film42%/);
    assert.match(await page.textContent("#downloads"), /Old Tractorsready in Shedcast/);
    assert.match(await page.textContent("#downloads"), /Brokenthe server sent a bad download/);
    assert.equal(await page.textContent("#aiCount"), "4");

    await page.evaluate(() => (location.hash = "settings"));
    assert.equal(await page.textContent("#folderLine"),
      "found · Proton (Steam app 2300320) · C:/Users/farmer/Documents/My Games/FarmingSimulator2025/modSettings/QZ25_Tillvale_Mod/link");
    // After the checks of times ago, which the audits would otherwise outlast.
    await shoot(page, "full-light");
    await page.emulateMedia({ colorScheme: "dark" });
    await shoot(page, "full-dark");
    await page.emulateMedia({ colorScheme: "light" });

    // One frame: shown still; a new list restarts at its newest frame.
    snapshot = { ...snapshot, live: { ...snapshot.live, radar: { station: "KFDR", file: "radar_1.png", time: "10:25", frames: ["radar_1.png"] } } };
    await page.evaluate(() => (location.hash = "weather"));
    await page.waitForFunction(() => document.getElementById("radarCap")?.textContent === "KFDR · latest · 10:25", null, { timeout: 10000 });
    await page.waitForFunction(() => document.getElementById("radarImg").src.startsWith("blob:"));
    const still = await page.getAttribute("#radarImg", "src");
    await page.waitForTimeout(1500);
    assert.equal(await page.getAttribute("#radarImg", "src"), still);
    assert.equal(await page.getAttribute("#radarImg", "data-frame"), "radar_1.png");
    // Fetched with the session into a picture of the page's own: the tag itself asks for nothing.
    assert.ok(radarAsked.includes("radar_1.png"));
    await page.close();
  });

  test("shows humidity as given, links the hub without a doubled slash, stops a radar loop that went away", async () => {
    const real = await (await app.fetch("/api/status")).json();
    const now = Math.floor(Date.now() / 1000);
    const frames = ["radar_a_0.png", "radar_a_1.png", "radar_a_2.png"];
    const live = {
      version: 1, place: "Wahoo, NE", lat: 41.2, lon: -96.6, every: 10, updated: "2025-03-03 10:15", epoch: now - 60,
      now: { tempC: 22.8, text: "Mostly Cloudy", windKmh: null, humidity: 75.77, kind: "CLOUDY", station: "KAHQ" },
      forecast: [], alerts: [], news: [], errors: [],
      radar: { station: "KOAX", file: frames[2], time: "10:15", frames },
    };
    let snapshot = {
      ...real,
      config: { ...real.config, hubURL: "http://hub.example/", hubCode: "555-0101", hubName: "farmer" },
      hub: { ...real.hub, info: { name: "Test Hub", features: {} }, error: "", lastSync: now - 5 },
      live,
    };
    const logo = Buffer.from(await (await app.fetch("/logo.png")).arrayBuffer());
    const page = await browser.ctx.newPage();
    let radarAsked = 0;
    await page.route("**/api/status", (route) => route.fulfill({ json: snapshot }));
    await page.route("**/radar.png*", (route) => {
      radarAsked++;
      route.fulfill({ body: logo, contentType: "image/png" });
    });
    await page.goto(app.origin + "/#weather");
    await page.waitForSelector("#radarImg");
    assert.match(await page.textContent("#nowBox"), /Wahoo, NE · 75\.77% humidity · KAHQ/);

    await page.evaluate(() => (location.hash = "hub"));
    const links = await page.locator("#hubCard a[target=_blank]").evaluateAll((as) => as.map((a) => [a.getAttribute("href"), a.textContent]));
    assert.deepEqual(links, [["http://hub.example/app", "http://hub.example/app"]]);

    // The next document has no radar: the card stops looping and asks for no more frames.
    snapshot = { ...snapshot, live: { ...live, radar: null } };
    await page.evaluate(() => (location.hash = "weather"));
    await page.waitForFunction(() => !document.getElementById("radarImg"), null, { timeout: 10000 });
    assert.equal(await page.textContent("#radarBox"), "Radar shows here after the first update.");
    const asked = radarAsked;
    await page.waitForTimeout(1500);
    assert.equal(radarAsked, asked);
    await page.close();
  });

  test("a fragment that names no page shows no section; a reported call shows the call bar", async () => {
    const page = await browser.ctx.newPage();
    let voice = null;
    await page.route("**/api/status", async (route) => {
      const res = await route.fetch();
      route.fulfill({ response: res, json: { ...(await res.json()), voice } });
    });
    await page.goto(app.origin + "/#call");
    await page.waitForFunction(() => document.getElementById("stext").textContent !== "Starting...");
    assert.equal(await page.textContent("#ptitle"), "Overview");
    assert.equal(await page.locator("section.on").count(), 0);
    assert.equal(await page.isVisible("#callbar"), false);
    // The snapshot reports a call: the call bar shows it; when it is gone, the bar goes too.
    voice = { id: "call-1", name: "Ann", caller: false, since: Date.now() };
    await page.waitForSelector("#callbar.on", { timeout: 10000 });
    assert.equal(await page.textContent("#cname"), "Ann");
    assert.equal(await page.textContent("#cav"), "A");
    assert.equal(await page.title(), "\u{1F4DE} Ann - Tillvale Link");
    voice = null;
    await page.waitForSelector("#callbar:not(.on)", { state: "attached", timeout: 10000 });
    assert.equal(await page.title(), "Tillvale Link");
    await page.close();
  });

  test("a callee without a microphone still connects; a call ended during the microphone prompt lets it go", async () => {
    const page = await browser.ctx.newPage();
    let voice = null;
    await page.route("**/api/status", async (route) => {
      const res = await route.fetch();
      route.fulfill({ response: res, json: { ...(await res.json()), voice } });
    });
    // The microphone: refused for the first call; for the second, granted only after 6 s, with a
    // track that notes when it is stopped.
    await page.addInitScript(() => {
      let asked = 0;
      window.micStopped = null;
      navigator.mediaDevices.getUserMedia = async () => {
        if (++asked === 1) throw new DOMException("Permission denied", "NotAllowedError");
        await new Promise((r) => setTimeout(r, 6000));
        const ctx = new AudioContext();
        const stream = ctx.createMediaStreamDestination().stream;
        const track = stream.getAudioTracks()[0];
        const stop = track.stop.bind(track);
        window.micStopped = false;
        track.stop = () => ((window.micStopped = true), stop());
        return stream;
      };
    });
    await page.goto(app.origin + "/#call");
    voice = { id: "call-a", name: "Ann", caller: false, since: Date.now() };
    await page.waitForFunction(() => document.getElementById("cstate").textContent === "Connecting...", null, { timeout: 10000 });
    assert.equal(await page.textContent("#cmic"), "No microphone: Permission denied - you can still hear them");
    // The hub no longer lists it: the call ends; the next one asks for the microphone and ends
    // while the prompt is open.
    voice = null;
    await page.waitForSelector("#callbar:not(.on)", { state: "attached", timeout: 10000 });
    voice = { id: "call-b", name: "Bo", caller: true, since: Date.now() };
    await page.waitForSelector("#callbar.on", { timeout: 10000 });
    voice = null;
    await page.waitForSelector("#callbar:not(.on)", { state: "attached", timeout: 10000 });
    await page.waitForFunction(() => window.micStopped !== null, null, { timeout: 10000 });
    assert.equal(await page.evaluate(() => window.micStopped), true, "the late microphone is stopped at once");
    assert.equal(await page.evaluate(() => call.mic === null && call.pc === null), true);
    // A call this page ended never starts again, even when a snapshot still names it.
    voice = { id: "call-a", name: "Ann", caller: false, since: Date.now() };
    await page.waitForTimeout(4000);
    assert.equal(await page.isVisible("#callbar"), false);
    await page.close();
  });

  test("snapshot texts are shown escaped", async () => {
    const res = await app.fetch("/api/config", {
      method: "POST",
      body: JSON.stringify({ ...(await (await app.fetch("/api/status")).json()).config, gameFolder: "<img src=x onerror=alert(1)>" }),
    });
    assert.equal(res.status, 204);
    const page = await openPanel(browser.ctx, app, "#settings");
    await page.waitForFunction(() => document.getElementById("log").textContent.includes("settings saved"));
    assert.equal(await page.locator("#log img").count(), 0);
    assert.equal(await page.inputValue("#f_gameFolder"), "<img src=x onerror=alert(1)>");
    await page.close();
    // Put the automatic folder back for the other tests.
    const cfg = (await (await app.fetch("/api/status")).json()).config;
    await app.fetch("/api/config", { method: "POST", body: JSON.stringify({ ...cfg, gameFolder: "" }) });
  });

  test("a save round-trips and keeps the stored AI key", async () => {
    const page = await openPanel(browser.ctx, app, "#apps");
    assert.equal(await page.inputValue("#f_aiKey"), MASKED);
    await page.evaluate(() => (location.hash = "weather"));
    await page.fill("#f_place", "Lincoln, NE");
    await page.click("#presets button:has-text('Des Moines, IA')");
    assert.equal(await page.inputValue("#f_place"), "Des Moines, IA");
    await page.selectOption("#f_minutes", "15");
    await page.click("#weatherToggles .switch[data-key=news]");
    await page.fill("#f_feeds", "  https://example.invalid/a.xml \n\n https://example.invalid/b.xml\n");
    await page.click("#p-weather button.save");
    await page.waitForFunction(() => document.getElementById("toast").textContent === "Saved");
    const c = app.config();
    assert.equal(c.aiKey, SECRET, "the masked text went back, the real key stays");
    assert.equal(c.place, "Des Moines, IA");
    assert.equal(c.lat, 41.5868);
    assert.equal(c.lon, -93.625);
    assert.equal(c.minutes, 15);
    assert.equal(c.news, false, "the switch flipped the default");
    assert.deepEqual(c.feeds, ["https://example.invalid/a.xml", "https://example.invalid/b.xml"]);
    assert.equal(c.aiOn, true);
    // A bad place shows the server's text and changes nothing.
    await page.fill("#f_lat", "91");
    await page.click("#p-weather button.save");
    await page.waitForFunction(() => document.getElementById("toast").textContent === "latitude / longitude out of range");
    assert.equal(app.config().lat, 41.5868);
    await page.close();
  });

  test("a poll never overwrites a half-typed field", async () => {
    const page = await openPanel(browser.ctx, app, "#weather");
    await page.fill("#f_place", "Half typ");
    await page.fill("#f_radarSite", "KT");
    for (let i = 0; i < 2; i++) await page.waitForResponse((r) => r.url().endsWith("/api/status"), { timeout: 15000 });
    await page.waitForTimeout(100);
    assert.equal(await page.inputValue("#f_place"), "Half typ");
    assert.equal(await page.inputValue("#f_radarSite"), "KT");
    await page.close();
  });

  test("the unit switch is kept across a reload", async () => {
    const page = await openPanel(browser.ctx, app);
    await page.evaluate(() => localStorage.removeItem("pl_unit"));
    await page.reload();
    await page.waitForFunction(() => document.getElementById("stext").textContent !== "Starting...");
    assert.equal(await page.getAttribute(".unit button.on", "data-unit"), "F", "the default unit");
    await page.click(".unit button[data-unit=C]");
    assert.equal(await page.getAttribute(".unit button.on", "data-unit"), "C");
    assert.equal(await page.evaluate(() => temp(21.7) + " " + wind(10)), "22° 10 km/h");
    await page.reload();
    await page.waitForFunction(() => document.getElementById("stext").textContent !== "Starting...");
    assert.equal(await page.evaluate(() => localStorage.getItem("pl_unit")), "C");
    assert.equal(await page.getAttribute(".unit button.on", "data-unit"), "C");
    await page.click(".unit button[data-unit=F]");
    assert.equal(await page.evaluate(() => temp(21.7) + " " + wind(10)), "71° 6 mph");
    await page.close();
  });

  test("display rules", async () => {
    const page = await openPanel(browser.ctx, app);
    const got = await page.evaluate(() => {
      const now = Date.now() / 1000;
      return [ago(0), ago(undefined), ago(now - 10), ago(now - 60), ago(now - 95), ago(now - 600), temp(null), esc("<b>&\"'"),
        webLink("https://hub.example/app"), webLink(" HTTP://hub.example"), webLink("javascript:alert(1)"), webLink("data:text/html,x"), webLink(null)];
    });
    assert.deepEqual(got, ["never", "never", "just now", "1 minute ago", "2 minutes ago", "10 minutes ago", "-", "&lt;b&gt;&amp;&quot;&#39;",
      "https://hub.example/app", "HTTP://hub.example", "#", "#", "#"]);
    await page.close();
  });

  test("a page from another loopback origin cannot change settings or stop the program", async () => {
    const before = fs.readFileSync(app.configFile, "utf8");
    const evilPort = await freePort();
    const target = app.origin;
    const evil = http.createServer((req, res) => {
      res.setHeader("Content-Type", "text/html");
      res.end(`<!doctype html><body><form id=f method=POST action="${target}/api/stop"></form><script>
        window.results = [];
        const opts = (body) => ({ method: "POST", mode: "no-cors", body });
        Promise.all([
          fetch("${target}/api/config", opts(JSON.stringify({ place: "Hacked", lat: 1, lon: 1 }))).then(() => results.push("config sent"), (e) => results.push("config " + e)),
          fetch("${target}/api/refresh", opts("")).then(() => results.push("refresh sent"), (e) => results.push("refresh " + e)),
          fetch("${target}/api/hub/leave", opts("")).then(() => results.push("leave sent"), (e) => results.push("leave " + e)),
          fetch("${target}/api/stop", opts("")).then(() => results.push("stop sent"), (e) => results.push("stop " + e)),
        ]).then(() => { window.done = true; });
      </script></body>`);
    });
    await new Promise((r) => evil.listen(evilPort, "127.0.0.1", r));
    try {
      const page = await browser.ctx.newPage();
      await page.goto(`http://127.0.0.1:${evilPort}/`);
      await page.waitForFunction(() => window.done === true);
      // A plain form post from that page, too.
      await Promise.all([page.waitForNavigation().catch(() => {}), page.evaluate(() => document.getElementById("f").submit())]);
      assert.match(await page.content(), /no/);
      await page.close();
      await new Promise((r) => setTimeout(r, 800));
      assert.equal(app.proc.exitCode, null, "still running");
      assert.ok((await app.fetch("/api/status")).ok);
      assert.equal(fs.readFileSync(app.configFile, "utf8"), before);
    } finally {
      evil.close();
    }
  });

  test("Stop asks, answers and ends the program", async () => {
    const page = await openPanel(browser.ctx, app);
    page.on("dialog", (d) => {
      assert.equal(d.message(), "Stop Tillvale Link? The game keeps the last data it got.");
      d.accept();
    });
    await page.click("#bStop");
    await page.waitForFunction(() => document.getElementById("toast").textContent === "Tillvale Link stopped");
    const code = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r("still running"), 10000))]);
    assert.equal(code, 0);
    await page.waitForFunction(() => document.getElementById("stext").textContent === "Tillvale Link stopped", null, { timeout: 10000 });
    assert.equal(await page.getAttribute("#sdot", "class"), "dot red");
    await page.close();
  });
});

// A hub that makes no accounts by itself (so the panel's sign-in is the way in) and offers the
// three sign-in flows; every request is noted.
function startSignInHub() {
  const accounts = new Map(); // token -> {id, code, name}
  const seen = [];
  let linkPolls = 0;
  const json = (res, status, body) => {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(body));
  };
  const account = (a) => (accounts.set(a.token, a), a);
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const url = new URL(req.url, "http://hub");
      seen.push({ method: req.method, path: url.pathname, query: url.search, auth: req.headers.authorization || "", body });
      const got = body ? JSON.parse(body) : {};
      const me = accounts.get((req.headers.authorization || "").replace(/^Bearer /, ""));
      switch (url.pathname) {
        case "/api/info":
          return json(res, 200, { name: "Sign-in Hub", discord: true, features: {} });
        case "/api/register":
          return json(res, 403, { error: "sign in on the website to make your account" });
        case "/api/login":
          if (got.login === "ann" && got.password === "right")
            return json(res, 200, { Token: "tok-ann", id: "id-ann", code: "555-0101", name: "Ann", farm: "Ann Acres" });
          return json(res, 401, { error: "wrong user name or password" });
        case "/api/link/start":
          return json(res, 200, { code: "LINK42", poll: "lp-1", url: "https://elsewhere.example/phish" });
        case "/api/link/poll":
          if (++linkPolls < 2) return json(res, 200, { state: "waiting" });
          account({ token: "tok-bo", id: "id-bo", code: "555-0102", name: "Bo" });
          return json(res, 200, { state: "ready", token: "tok-bo", id: "id-bo", code: "555-0102", name: "Bo" });
        case "/api/discord/start":
          return json(res, 200, { url: "https://discord.example/oauth?s=dp-1", poll: "dp-1", code: "DC7" });
        case "/api/discord/poll":
          return json(res, 200, { state: "ready", account: false, discord: "cy#3", suggest: "cy_farmer" });
        case "/api/discord/finish":
          if (got.name === "Taken") return json(res, 409, { error: "that name is taken" });
          account({ token: "tok-" + got.name, id: "id-" + got.name, code: "555-0103", name: got.name });
          return json(res, 200, { id: "id-" + got.name, token: "tok-" + got.name, code: "555-0103", name: got.name });
      }
      if (!me) return json(res, 401, { error: "unknown player" });
      if (url.pathname === "/api/me") return json(res, 200, { me: { code: me.code, name: me.name }, aiLeft: 3 });
      if (url.pathname === "/api/poll") return json(res, 200, { rev: 1, calls: [] });
      if (url.pathname === "/api/sync") return json(res, 200, { server: "Sign-in Hub", me, features: {} });
      json(res, 404, { error: "not found" });
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ server, url: `http://127.0.0.1:${server.address().port}`, seen })),
  );
}

describe("hub sign-in from the panel", () => {
  let app, browser, hub;
  before(async () => {
    hub = await startSignInHub();
    app = new App();
    await app.start({ hubURL: hub.url });
    browser = await launch();
    await (await openFromProgram(browser.ctx, app, app.openedPage)).close();
  });
  after(async () => {
    await browser?.ctx.close();
    if (browser) fs.rmSync(browser.profile, { recursive: true, force: true });
    await app?.stop();
    hub?.server.close();
  });

  // The hub page of the panel, once the hub's information (with Discord) has arrived.
  async function hubPage() {
    const page = await openPanel(browser.ctx, app, "#hub");
    await page.waitForSelector("#bDiscord", { state: "visible", timeout: 15000 });
    return page;
  }

  test("a refused password shows the hub's error and signs nobody in; the right one signs in", async () => {
    const page = await hubPage();
    await page.click("#pwSection summary");
    await page.evaluate(() => (window.stayed = true));
    await page.fill("#f_login", "ann");
    await page.fill("#f_password", "wrong");
    await page.click("#bPw");
    await page.waitForFunction(() => document.getElementById("pwBox").textContent === "wrong user name or password");
    assert.equal(await page.locator("#pwBox .bad").count(), 1);
    assert.deepEqual(await auditSchemes(page), [], "the error reads in both schemes");
    assert.equal(await page.inputValue("#f_password"), "", "the password field is cleared");
    await page.waitForTimeout(1500);
    assert.equal(await page.evaluate(() => window.stayed), true, "no reload");
    assert.doesNotMatch(await page.textContent("#toast"), /Signed in/);
    assert.equal(app.config().hubToken, undefined);

    await page.fill("#f_password", "right");
    await Promise.all([page.waitForEvent("load", { timeout: 10000 }), page.click("#bPw")]);
    const c = app.config();
    assert.equal(c.hubToken, "tok-ann");
    assert.equal(c.hubName, "Ann");
    assert.equal(c.farmName, "Ann Acres");
    assert.equal(c.hubFor, hub.url);
    const login = hub.seen.filter((r) => r.path === "/api/login");
    assert.equal(login.length, 2);
    assert.ok(login.every((r) => r.auth === ""), "a sign-in carries no token");
    const log = (await (await app.fetch("/api/status")).json()).log.filter((l) => l.includes("signed in to the Hub"));
    assert.equal(log.length, 1);
    assert.match(log[0], /signed in to the Hub as Ann \(555-0101\)$/);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("a website sign-in opens the hub's own page and is polled to its end", async () => {
    const page = await hubPage();
    const before = app.opened().length;
    await page.click("#bWeb");
    await page.waitForFunction(() => document.getElementById("webBox").textContent.includes("Your code: LINK42"));
    // The hub answered an address elsewhere: its own link page is shown and opened instead.
    const own = hub.url + "/app#/link/LINK42";
    assert.equal(await page.getAttribute("#webBox a", "href"), own);
    await waitFor(() => app.opened().length === before + 1, "the browser to be opened");
    assert.equal(app.opened().at(-1), own);
    await page.waitForFunction(() => document.getElementById("webBox").textContent === "Signed in as Bo", null, { timeout: 10000 });
    assert.equal(await page.textContent("#toast"), "Signed in");
    assert.equal(hub.seen.filter((r) => r.path === "/api/link/poll").length, 2);
    assert.ok(hub.seen.filter((r) => r.path === "/api/link/poll").every((r) => r.query === "?id=lp-1"));
    assert.equal(app.config().hubToken, "tok-bo");
    await page.close();
  });

  test("a Discord account that cannot be made shows why; another name makes it", async () => {
    const page = await hubPage();
    const before = app.opened().length;
    await page.click("#bDiscord");
    await page.waitForFunction(() => document.getElementById("dcBox").textContent.includes("Your code: DC7"));
    await waitFor(() => app.opened().length === before + 1, "the browser to be opened");
    assert.equal(app.opened().at(-1), "https://discord.example/oauth?s=dp-1");
    await page.waitForSelector("#dcCreate", { timeout: 10000 });
    assert.match(await page.textContent("#dcBox"), /Welcome, cy#3!Pick your name on this server\./);
    assert.deepEqual(await auditSchemes(page), [], "every choice has a name");

    await page.evaluate(() => (window.stayed = true));
    await page.check('input[name="dcName"][value="o"]');
    await page.fill("#dcOwn", "Taken");
    await page.click("#dcCreate");
    await page.waitForFunction(() => document.getElementById("dcErr").textContent === "that name is taken");
    assert.doesNotMatch(await page.textContent("#dcBox"), /Signed in as/);
    assert.notEqual(await page.textContent("#toast"), "Account created");
    assert.equal(app.config().hubToken, "tok-bo", "the account signed in before stays");

    await page.check('input[name="dcName"][value="s"]');
    await page.click("#dcCreate");
    await page.waitForFunction(() => document.getElementById("dcBox").textContent === "Signed in as cy_farmer");
    assert.equal(await page.textContent("#toast"), "Account created");
    const c = app.config();
    assert.equal(c.hubToken, "tok-cy_farmer");
    assert.equal(c.hubDiscord, "cy#3");
    const finish = hub.seen.filter((r) => r.path === "/api/discord/finish").map((r) => JSON.parse(r.body));
    assert.deepEqual(finish.map((f) => [f.id, f.name]), [["dp-1", "Taken"], ["dp-1", "cy_farmer"]]);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
