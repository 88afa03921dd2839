// The main flows of the control panel as a player meets them, written once and run in each
// browser of the table (flows-*.test.mjs), plain or confined the way snap packages confine a
// browser: the program opens the browser itself (through xdg-open, followed here), the page
// gets its session, a setting is saved, a bookmark opens the panel, the radar pictures show, a
// second start and the call page of an answered call open the panel again, and a one-time code
// pasted into the panel's notice lets the player in when no browser could be opened.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { App, PLAYERS, follow, launchFor, panelFrom, startCallHub, waitFor } from "./harness.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const logo = fs.readFileSync(path.resolve(here, "../../../assets/panel/logo.png"));

// Waits until the forwarding page of a login is gone: the program removes it once spent.
const gone = (file) => waitFor(() => !fs.existsSync(file), `${file} to be removed`, 5000);
// Every page of the browser forgets its session (as another browser would have none), once the
// first opening has spent its login.
async function forget(f, app) {
  const page = await waitFor(() => f.pages[0], "the first opening");
  await waitFor(
    async () => page.url().startsWith(app.origin) && (await page.evaluate(() => document.getElementById("stext").textContent !== "Starting...")),
    "the first opening to spend its login",
  );
  await page.evaluate(() => localStorage.clear());
}

export function mainFlows(name, { confined }) {
  describe(`the panel in ${name}${confined ? ", confined like a snap package" : ""}`, () => {
    let hub, app, browser, f;
    before(async () => {
      hub = await startCallHub();
      const p = PLAYERS["tok-ann"];
      app = new App();
      await app.start({
        hubURL: hub.url,
        asPlayer: true,
        config: { hubToken: "tok-ann", hubFor: hub.url, hubID: p.id, hubCode: p.code, hubName: p.name, playerName: p.name },
      });
      browser = await launchFor(name, app, { confined });
      f = follow(browser, app);
    });
    after(async () => {
      f?.stop();
      await browser?.close();
      await app?.stop();
      hub?.server.close();
    });

    test("the first start opens the panel through an owner-only page in the download folder", async () => {
      const page = await panelFrom(f, app, 0);
      assert.equal(path.dirname(app.openedPage), app.downloads);
      assert.match(path.basename(app.openedPage), /^panel-login-[0-9a-f]+\.html$/);
      assert.equal(app.openedMode, 0o600);
      assert.ok(!app.opened()[0].includes(app.key));
      assert.equal(page.url(), app.origin + "/", "the login leaves the address");
      assert.equal(await page.evaluate(() => document.cookie), "");
      await gone(app.openedPage);
      assert.deepEqual(f.failures, []);
    });

    test("a setting changed in the panel is saved", async () => {
      const page = await panelFrom(f, app, 0);
      await page.evaluate(() => (location.hash = "weather"));
      assert.equal(app.config().news ?? true, true);
      await page.click("#weatherToggles .switch[data-key=news]");
      await page.click("#p-weather button.save");
      await page.waitForFunction(() => document.getElementById("toast").textContent === "Saved", { timeout: 10000 });
      assert.equal(app.config().news, false);
    });

    test("a bookmark of the panel opens it in the same browser", async () => {
      const page = await browser.newPage();
      await page.goto(app.origin + "/#weather");
      await page.waitForFunction(() => document.getElementById("stext").textContent !== "Starting...", { timeout: 10000 });
      assert.equal(await page.evaluate(() => document.getElementById("gate").style.display), "none");
      assert.equal(await page.evaluate(() => document.getElementById("p-weather").classList.contains("on")), true);
      await page.close();
    });

    test("the radar pictures are fetched with the session and shown", async () => {
      const real = await (await app.fetch("/api/status")).json();
      const frames = ["radar_101500_0.png", "radar_101500_1.png"];
      const snapshot = { ...real, live: { ...(real.live || {}), radar: { station: "KFDR", file: frames[1], time: "10:15", frames } } };
      const page = await browser.newPage();
      const asked = [];
      await page.setRequestInterception(true);
      page.on("request", (r) => {
        const u = new URL(r.url());
        if (u.pathname === "/api/status") return r.respond({ status: 200, contentType: "application/json", body: JSON.stringify(snapshot) });
        if (u.pathname === "/radar.png") {
          asked.push({ f: u.searchParams.get("f"), auth: /^Bearer [0-9a-f]{64}$/.test(r.headers().authorization || "") });
          return r.respond({ status: 200, contentType: "image/png", body: logo });
        }
        r.continue();
      });
      await page.goto(app.origin + "/");
      await page.waitForFunction(() => document.getElementById("radarImg")?.src.startsWith("blob:"), { timeout: 15000 });
      assert.match(await page.evaluate(() => document.getElementById("radarCap").textContent), /^KFDR · (latest|loop) · 10:15$/);
      await page.waitForFunction(() => document.getElementById("radarImg").naturalWidth > 0, { timeout: 5000 });
      assert.ok(asked.length > 0 && asked.every((a) => a.auth), JSON.stringify(asked));
      await page.close();
    });

    test("a second start opens the running panel the same way", async () => {
      await forget(f, app);
      const out = await app.startAgain();
      assert.match(out, /is already running: control panel at /);
      assert.ok(!out.includes(app.key));
      const page = await panelFrom(f, app, 1);
      const file = app.opened()[1];
      assert.equal(path.dirname(file), app.downloads);
      await gone(file);
      assert.equal(page.url(), app.origin + "/");
    });

    test("without a page the browser could read, a one-time code pasted into the notice lets the player in", async () => {
      await forget(f, app);
      const page = await browser.newPage();
      await page.goto(app.origin + "/");
      await page.waitForFunction(() => document.getElementById("gate").style.display === "", { timeout: 10000 });
      assert.match(await page.evaluate(() => document.getElementById("gate").textContent), /run tillvalelink in a terminal/);
      // A start from a terminal prints the login of the page it hands the browser, which does not
      // come up this time.
      f.held = true;
      const n = app.opened().length;
      let out, file;
      try {
        out = await app.startAgain({ onTerminal: true });
        file = await waitFor(() => app.opened()[n], "the page handed to the browser");
      } finally {
        f.seen = app.opened().length;
        f.held = false;
      }
      const login = /paste this one-time code there within two minutes: ([0-9a-f]{64})/.exec(out)?.[1];
      assert.ok(login, out);
      assert.ok(out.includes(`open ${app.origin}/ and paste`), out);
      assert.equal(path.dirname(file), app.downloads);
      assert.ok(app.pageText(file).includes(login));
      await page.type("#gcode", "0".repeat(64));
      await page.click("#gopen");
      await page.waitForFunction(() => document.getElementById("gerr").textContent.includes("used already or has lapsed"), { timeout: 5000 });
      await page.evaluate(() => (document.getElementById("gcode").value = ""));
      await page.type("#gcode", ` ${login} `);
      await page.click("#gopen");
      await page.waitForFunction(() => document.getElementById("gate").style.display === "none" && !!localStorage.getItem("tl_session"), { timeout: 10000 });
      await gone(file);
      await page.close();
    });

    test("the call page of an answered call opens in the browser", async () => {
      // The call page opens only while no panel window polls.
      for (const p of f.pages) if (p && !p.isClosed()) await p.close();
      await new Promise((r) => setTimeout(r, 9000));
      const before = app.opened().length;
      hub.state = "active";
      const page = await panelFrom(f, app, before);
      assert.equal(page.url(), app.origin + "/#call");
      await page.waitForSelector("#callbar.on", { timeout: 10000 });
      assert.equal(await page.evaluate(() => document.getElementById("cname").textContent), "Bo");
      // The fake microphone is taken, and the offer goes to the hub.
      await waitFor(() => hub.signals.some((s) => s.kind === "offer"), "the call's offer", 15000);
      await gone(app.opened()[before]);
      hub.state = "ringing";
    });
  });
}
