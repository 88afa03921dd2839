// What the browser tests share: the real program started with its own folders and port, and
// Debian's chromium driven through playwright-core.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const binary = process.env.TL_BINARY || path.resolve(here, "../../../build/tillvalelink");
export const chromiumPath = process.env.TL_CHROMIUM || "/usr/bin/chromium";
export const SECRET = "sk-ant-test-secret-7777";
export const MASKED = "\u2022\u2022\u2022\u20227777";
export const DEAD = "http://127.0.0.1:1";

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export async function waitFor(fn, what, ms = 20000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}${last ? ": " + last.message : ""}`);
}

// The real program with its own settings folder, home, game folder and listen port; every
// outside service points at a closed port.
export class App {
  // config: more settings for config.json.
  async start({ hubURL = "http://127.0.0.1:1", config = {} } = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "tl-panel-"));
    this.appdata = path.join(this.dir, "appdata");
    this.home = path.join(this.dir, "home");
    fs.mkdirSync(path.join(this.home, "Documents", "My Games", "FarmingSimulator2025", "modSettings"), { recursive: true });
    fs.mkdirSync(path.join(this.home, "Documents", "My Games", "FarmingSimulator2025", "mods"), { recursive: true });
    this.configFile = path.join(this.appdata, "TillvaleLink", "config.json");
    fs.mkdirSync(path.dirname(this.configFile), { recursive: true });
    fs.writeFileSync(
      this.configFile,
      JSON.stringify({ place: "Erick, OK", aiKey: SECRET, aiOn: true, hubURL, feeds: [], ...config }, null, 2),
    );
    this.port = await freePort();
    this.origin = `http://127.0.0.1:${this.port}`;
    // The program opens the browser through xdg-open; this one notes what it was given (the
    // program's forwarding page, a local file).
    const bin = path.join(this.dir, "bin");
    fs.mkdirSync(bin);
    this.openedLog = path.join(this.dir, "opened.txt");
    fs.writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\necho "$*" >> "${this.openedLog}"\n`, { mode: 0o755 });
    this.env = {
      PATH: bin + ":" + process.env.PATH,
      APPDATA: this.appdata,
      HOME: this.home,
      TILLVALELINK_ADDR: `127.0.0.1:${this.port}`,
      TILLVALELINK_NWS: DEAD,
      TILLVALELINK_RADAR: DEAD + "/ridge/",
      TILLVALELINK_CLAUDE: DEAD,
      TILLVALELINK_OPENAI: DEAD,
      TILLVALELINK_ARCHIVE: DEAD,
    };
    // Started as the player starts it (not in background mode): it opens the panel by itself.
    this.proc = spawn(binary, [], { env: this.env, stdio: "ignore" });
    this.exited = new Promise((resolve) => this.proc.on("exit", (code) => resolve(code)));
    this.openedPage = await waitFor(() => this.opened()[0], "the program to open the browser");
    this.key = fs.readFileSync(path.join(this.appdata, "TillvaleLink", "panel.key"), "utf8").trim();
    await waitFor(async () => (await this.fetch("/api/status")).ok, "the panel to answer");
  }
  // What the program opened the browser on, in order.
  opened() {
    return fs.existsSync(this.openedLog) ? fs.readFileSync(this.openedLog, "utf8").split("\n").filter(Boolean) : [];
  }
  // The forwarding page's text ("" once it was cleared away).
  pageText(file) {
    return fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
  }
  // A request as a tool sends it: with the key of panel.key in the Authorization header.
  fetch(route, opts = {}) {
    return fetch(this.origin + route, { ...opts, headers: { ...(opts.headers || {}), Authorization: `Bearer ${this.key}` } });
  }
  config() {
    return JSON.parse(fs.readFileSync(this.configFile, "utf8"));
  }
  async stop() {
    if (this.proc && this.proc.exitCode === null) {
      this.proc.kill("SIGTERM");
      await Promise.race([this.exited, new Promise((r) => setTimeout(r, 3000))]);
      if (this.proc.exitCode === null) this.proc.kill("SIGKILL");
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

export async function launch(extraArgs = [], options = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "tl-chromium-"));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      ...extraArgs,
    ],
    viewport: { width: 1200, height: 900 },
    ...options,
  });
  return { ctx, profile };
}

function watched(page) {
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error" && !/Failed to load resource/.test(m.text())) page.errors.push(m.text());
  });
  return page;
}

// A page with its console errors collected; the first snapshot is awaited.
export async function openPanel(ctx, app, fragment = "") {
  const page = watched(await ctx.newPage());
  await page.goto(app.origin + "/" + fragment);
  await page.waitForFunction(() => document.getElementById("stext").textContent !== "Starting...");
  return page;
}

// Opens a forwarding page that the program wrote, as the browser it starts does; resolves on the
// panel's page once the login has left the address and the page has asked for its first snapshot.
export async function openFromProgram(ctx, app, file) {
  const page = watched(await ctx.newPage());
  await page.goto(pathToFileURL(file).href);
  await page.waitForURL((u) => u.origin === app.origin);
  await page.waitForFunction(
    () => !location.hash.includes("login=") && document.getElementById("stext").textContent !== "Starting...",
  );
  return page;
}
