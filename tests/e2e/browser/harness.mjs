// What the browser tests share: the real program started with its own folders and port; Debian's
// chromium driven through playwright-core (the page audits), and the browsers of the main flows
// (chromium and firefox-esr, plain or confined as snap and Flatpak packages confine them) driven
// through puppeteer-core, one API over both (CDP for chromium, WebDriver BiDi for firefox).
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { chromium } from "playwright-core";
import puppeteer from "puppeteer-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const binary = process.env.TL_BINARY || path.resolve(here, "../../../build/tillvalelink");
export const chromiumPath = process.env.TL_CHROMIUM || "/usr/bin/chromium";
export const firefoxPath = process.env.TL_FIREFOX || "/usr/bin/firefox-esr";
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
  // config: more settings for config.json. asPlayer: settings in ~/.config as on a desktop (no
  // APPDATA), a download folder, and everything outside /tmp, which a confined browser cannot
  // see; the browser follows what the program opens (follow()).
  async start({ hubURL = "http://127.0.0.1:1", config = {}, asPlayer = false } = {}) {
    const base = asPlayer ? path.join(path.dirname(binary), "browser-tests") : os.tmpdir();
    fs.mkdirSync(base, { recursive: true });
    this.dir = fs.mkdtempSync(path.join(base, "tl-panel-"));
    this.home = path.join(this.dir, "home");
    this.appdata = asPlayer ? path.join(this.home, ".config") : path.join(this.dir, "appdata");
    this.downloads = path.join(this.home, "Downloads");
    if (asPlayer) fs.mkdirSync(this.downloads, { recursive: true, mode: 0o755 });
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
      ...(asPlayer ? {} : { APPDATA: this.appdata }),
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
    this.openedMode = fs.existsSync(this.openedPage) ? fs.statSync(this.openedPage).mode & 0o777 : 0;
    this.key = fs.readFileSync(path.join(this.appdata, "TillvaleLink", "panel.key"), "utf8").trim();
    await waitFor(async () => (await this.fetch("/api/status")).ok, "the panel to answer");
  }
  // A second start of the program, as from the desktop's menu (or, onTerminal, from a terminal:
  // its output is a terminal of util-linux's script): it asks the running one to open the panel
  // and ends; resolves on what it printed.
  startAgain({ onTerminal = false } = {}) {
    return new Promise((resolve, reject) => {
      const [cmd, args] = onTerminal ? ["script", ["-qec", `'${binary.replace(/'/g, "'\\''")}'`, "/dev/null"]] : [binary, []];
      const p = spawn(cmd, args, { env: this.env, stdio: ["ignore", "pipe", "ignore"] });
      let out = "";
      p.stdout.on("data", (d) => (out += d));
      p.on("error", reject);
      p.on("exit", (code) => (code === 0 ? resolve(out) : reject(new Error(`the second start ended with ${code}: ${out}`))));
    });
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

// What every Chromium here is started with: no sandbox (the tests run as root), no GPU, and none
// of its own network traffic (this machine's network is closed).
const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export async function launch(extraArgs = [], options = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "tl-chromium-"));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--headless",
      ...CHROMIUM_FLAGS,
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

// The browsers the main flows run in, each through puppeteer-core. Media prefs and switches give
// the call page a fake microphone that needs no prompt.
export const BROWSERS = {
  chromium: {
    browser: "chrome",
    executablePath: chromiumPath,
    protocol: "cdp",
    args: [
      ...CHROMIUM_FLAGS,
      "--use-fake-device-for-media-stream",
      "--use-fake-ui-for-media-stream",
      "--autoplay-policy=no-user-gesture-required",
    ],
  },
  firefox: {
    browser: "firefox",
    executablePath: firefoxPath,
    protocol: "webDriverBiDi",
    args: [],
    prefs: {
      "media.navigator.streams.fake": true,
      "media.navigator.permission.disabled": true,
      "media.autoplay.default": 0,
      "browser.shell.checkDefaultBrowser": false,
      "app.update.enabled": false,
      "datareporting.policy.dataSubmissionEnabled": false,
      "toolkit.telemetry.reportingpolicy.firstRun": false,
    },
  },
};

// A start script for the browser at exe confined the way snap packages confine one: the home
// folder's hidden folders (where the program keeps its settings) and the shared /tmp are out of
// its reach, each replaced by an empty folder of its own; the rest of the system is as it is.
function confinedLauncher(dir, exe, home) {
  const hidden = fs.readdirSync(home).filter((n) => n.startsWith(".")).map((n) => path.join(home, n));
  const masks = [...hidden, "/tmp"].flatMap((p) => ["--tmpfs", p]);
  const quote = (s) => `'${s.replace(/'/g, "'\\''")}'`;
  const script = path.join(dir, "confined-" + path.basename(exe));
  fs.writeFileSync(
    script,
    `#!/bin/sh\nexec bwrap --bind / / --dev /dev --proc /proc ${masks.map(quote).join(" ")} -- ${quote(exe)} "$@"\n`,
    { mode: 0o755 },
  );
  return script;
}

// Starts the browser `name` (a key of BROWSERS) for app's player, headless, with its profile in a
// folder of the home folder that is not hidden; confined: under bubblewrap (confinedLauncher).
export async function launchFor(name, app, { confined = false } = {}) {
  const b = BROWSERS[name];
  const profile = path.join(app.home, `browser-${name}`);
  fs.mkdirSync(profile, { recursive: true });
  const executablePath = confined ? confinedLauncher(app.dir, b.executablePath, app.home) : b.executablePath;
  const browser = await puppeteer.launch({
    browser: b.browser,
    executablePath,
    protocol: b.protocol,
    headless: true,
    userDataDir: profile,
    args: b.args,
    extraPrefsFirefox: b.prefs,
    env: { ...process.env, HOME: app.home },
    defaultViewport: { width: 1200, height: 900 },
    timeout: 60000,
  });
  return browser;
}

// Opens in browser each thing the program hands its opener (xdg-open), as a desktop does: a page
// of its own for each. The pages (by the opening's number), and what failed to open, are kept;
// while held, nothing opens, and a test may pass over what was handed over meanwhile (as when
// no browser starts).
export function follow(browser, app) {
  const f = { pages: [], failures: [], seen: 0, stopped: false };
  const step = async () => {
    while (!f.stopped && !f.held && f.seen < app.opened().length) {
      const n = f.seen++;
      const target = app.opened()[n];
      const page = await browser.newPage();
      f.pages[n] = page;
      const url = target.startsWith("http") ? target : pathToFileURL(target).href;
      try {
        await page.goto(url);
      } catch (e) {
        f.failures.push(`${target}: ${e.message}`);
      }
    }
    if (!f.stopped) f.timer = setTimeout(step, 100);
  };
  step();
  f.stop = () => {
    f.stopped = true;
    clearTimeout(f.timer);
  };
  return f;
}

// The panel's page that opened from the program's n-th opening, once its login has gone from the
// address and it shows the panel (not the notice that says how to get in).
export async function panelFrom(f, app, n) {
  const page = await waitFor(() => f.pages[n], `the browser to open the program's page ${n} (${f.failures.join("; ")})`);
  await waitFor(
    async () =>
      page.url().startsWith(app.origin) &&
      (await page.evaluate(() => !location.hash.includes("login=") && !!localStorage.getItem("tl_session") &&
        document.getElementById("gate").style.display === "none" && document.getElementById("stext").textContent !== "Starting...")),
    `the panel with a session (${page.url()}; ${f.failures.join("; ")})`,
  );
  return page;
}

// Voice calls: two players (tokens of PLAYERS) and a call between them (CALL).
export const CALL = "call-7";
export const PLAYERS = {
  "tok-ann": { id: "id-ann", code: "555-0101", name: "Ann" },
  "tok-bo": { id: "id-bo", code: "555-0102", name: "Bo" },
};

// The hub: both accounts exist, Ann calls Bo, and each side's signals are kept for the other.
export function startCallHub() {
  const hub = { state: "ringing", signals: [], ended: [], seq: 0 };
  const json = (res, status, body) => {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(body));
  };
  const callFor = (me) => {
    const other = me.id === "id-ann" ? PLAYERS["tok-bo"] : PLAYERS["tok-ann"];
    return { id: CALL, with: other.id, name: other.name, state: hub.state, incoming: me.id === "id-bo", start: 1, answer: 2 };
  };
  hub.server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const url = new URL(req.url, "http://hub");
      const me = PLAYERS[(req.headers.authorization || "").replace(/^Bearer /, "")];
      if (url.pathname === "/api/info") return json(res, 200, { name: "Call Hub", features: { calls: true } });
      if (!me) return json(res, 401, { error: "unknown player" });
      switch (url.pathname) {
        case "/api/me":
          return json(res, 200, { me: { id: me.id, code: me.code, name: me.name } });
        case "/api/poll":
          return json(res, 200, { rev: 1, calls: [callFor(me)] });
        case "/api/sync":
          return json(res, 200, { server: "Call Hub", me, features: { calls: true } });
        case "/api/calls/signal": {
          if (req.method === "POST") {
            const s = JSON.parse(body);
            if (s.id !== CALL) return json(res, 404, { error: "no such call" });
            hub.signals.push({ seq: ++hub.seq, from: me.id, kind: s.kind, data: s.data });
            return json(res, 200, { ok: true });
          }
          if (url.searchParams.get("id") !== CALL) return json(res, 404, { error: "no such call" });
          const after = Number(url.searchParams.get("after")) || 0;
          const signals = hub.signals.filter((s) => s.from !== me.id && s.seq > after).map(({ seq, kind, data }) => ({ seq, kind, data }));
          return json(res, 200, { state: hub.state, signals });
        }
        case "/api/calls/end":
          hub.ended.push({ by: me.id, body: JSON.parse(body) });
          hub.state = "ended";
          return json(res, 200, { ok: true });
      }
      json(res, 404, { error: "not found" });
    });
  });
  return new Promise((resolve) =>
    hub.server.listen(0, "127.0.0.1", () => resolve(Object.assign(hub, { url: `http://127.0.0.1:${hub.server.address().port}` }))),
  );
}

