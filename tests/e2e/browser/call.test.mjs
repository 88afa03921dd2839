// A voice call between two players, each with their own program and browser, through one hub
// that lists the call and relays the signals: the call page opens once on each side, audio flows
// between the two browsers, and mute and hang-up reach the other side.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { App, CALL, PLAYERS, launch, openFromProgram, startCallHub, waitFor } from "./harness.mjs";

// The receiving side's audio statistics of the call's peer connection.
function inbound(page) {
  return page.evaluate(async () => {
    if (!call.pc) return null;
    const stats = await call.pc.getStats();
    for (const s of stats.values())
      if (s.type === "inbound-rtp" && s.kind === "audio")
        return { bytes: s.bytesReceived || 0, energy: s.totalAudioEnergy || 0, level: s.audioLevel || 0 };
    return null;
  });
}

describe("a voice call between two players", () => {
  let hub, ann, bo, annBrowser, boBrowser, annPage, boPage;
  before(async () => {
    hub = await startCallHub();
    const player = (token) => ({ hubToken: token, hubFor: hub.url, hubID: PLAYERS[token].id, hubCode: PLAYERS[token].code, hubName: PLAYERS[token].name, playerName: PLAYERS[token].name });
    ann = new App();
    bo = new App();
    await ann.start({ hubURL: hub.url, config: player("tok-ann") });
    await bo.start({ hubURL: hub.url, config: player("tok-bo") });
    const media = ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", "--autoplay-policy=no-user-gesture-required"];
    annBrowser = await launch(media, { permissions: ["microphone"] });
    boBrowser = await launch(media, { permissions: ["microphone"] });
  });
  after(async () => {
    for (const b of [annBrowser, boBrowser]) {
      await b?.ctx.close();
      if (b) fs.rmSync(b.profile, { recursive: true, force: true });
    }
    await ann?.stop();
    await bo?.stop();
    hub?.server.close();
  });

  test("the call page opens once, the players hear each other, mute and hang-up reach the other side", async (t) => {
    // Ringing: no call page anywhere.
    await waitFor(() => hub.signals.length === 0 && ann.opened().length === 1 && bo.opened().length === 1, "start-up");
    await new Promise((r) => setTimeout(r, 5000));
    // The call page is opened, as the panel is, through a forwarding page with a one-time login.
    // (Noted when first seen: a page goes once its login is spent.)
    const seen = new Set();
    const callPages = (app) =>
      app.opened().filter((f) => seen.has(f) || (app.pageText(f).includes(`${app.origin}/#call&amp;login=`) && seen.add(f)));
    assert.equal(callPages(ann).length + callPages(bo).length, 0, "a ringing call opens nothing");

    // Bo answers: each program opens its call page once.
    hub.state = "active";
    const annURL = (await waitFor(() => callPages(ann)[0], "Ann's call page", 15000));
    const boURL = (await waitFor(() => callPages(bo)[0], "Bo's call page", 15000));
    for (const [app, file] of [[ann, annURL], [bo, boURL]]) assert.ok(!file.includes(app.key) && !app.pageText(file).includes(app.key));
    annPage = await openFromProgram(annBrowser.ctx, ann, annURL);
    boPage = await openFromProgram(boBrowser.ctx, bo, boURL);
    assert.equal(annPage.url(), ann.origin + "/#call", "the login leaves the address, the fragment stays");
    await annPage.waitForSelector("#callbar.on", { timeout: 10000 });
    await boPage.waitForSelector("#callbar.on", { timeout: 10000 });
    assert.equal(await annPage.textContent("#cname"), "Bo");
    assert.equal(await boPage.textContent("#cname"), "Ann");

    // Connected on both sides, and audio arrives at Bo's.
    for (const page of [annPage, boPage])
      await page.waitForFunction(() => document.getElementById("cstate").textContent.startsWith("On the call · "), null, { timeout: 20000 });
    const kinds = hub.signals.map((s) => s.kind);
    assert.ok(kinds.includes("offer") && kinds.includes("answer") && kinds.includes("ice"), kinds.join(","));
    const first = await inbound(boPage);
    await boPage.waitForTimeout(2500);
    const later = await inbound(boPage);
    assert.ok(later.bytes > first.bytes + 1000, `audio bytes arriving: ${first.bytes} -> ${later.bytes}`);
    assert.ok(later.energy > first.energy, `audio energy arriving: ${first.energy} -> ${later.energy}`);
    t.diagnostic(`Bo received ${later.bytes - first.bytes} audio bytes in 2.5 s (energy ${(later.energy - first.energy).toFixed(4)})`);

    // Ann mutes: her track is off, and what Bo receives goes silent.
    await annPage.click("#cmute");
    assert.equal(await annPage.textContent("#cmute"), "Unmute");
    await annPage.waitForFunction(() => document.getElementById("cstate").textContent.startsWith("Muted · "), null, { timeout: 5000 });
    await boPage.waitForTimeout(1500);
    const mutedFrom = await inbound(boPage);
    await boPage.waitForTimeout(2500);
    const mutedTo = await inbound(boPage);
    assert.ok(mutedTo.energy - mutedFrom.energy < (later.energy - first.energy) / 20,
      `silence while muted: ${mutedTo.energy - mutedFrom.energy} against ${later.energy - first.energy}`);
    t.diagnostic(`while muted: energy ${(mutedTo.energy - mutedFrom.energy).toFixed(4)}, bytes ${mutedTo.bytes - mutedFrom.bytes}`);
    await annPage.click("#cmute");
    assert.equal(await annPage.textContent("#cmute"), "Mute");

    // Ann hangs up: the hub ends the call, Bo's side ends, and neither starts it again.
    await annPage.click("#chang");
    await annPage.waitForSelector("#callbar:not(.on)", { state: "attached", timeout: 5000 });
    await boPage.waitForSelector("#callbar:not(.on)", { state: "attached", timeout: 5000 });
    assert.equal(await boPage.title(), "Tillvale Link");
    assert.deepEqual(hub.ended.map((e) => e.body), [{ id: CALL }]);
    assert.ok(hub.signals.some((s) => s.kind === "bye" && s.from === "id-ann"));
    const annMic = await annPage.evaluate(() => call.mic === null && call.pc === null);
    assert.ok(annMic, "Ann's microphone and connection are closed");
    await annPage.waitForTimeout(5000);
    assert.equal(await annPage.isVisible("#callbar"), false, "an ended call is not started again");
    assert.equal(callPages(ann).length, 1);
    assert.equal(callPages(bo).length, 1);
  });
});
