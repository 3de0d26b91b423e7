// The page in embedded mode: the whole program in its window on a private X
// server with a window manager, the virtual device playing a tone. The
// window's page notes its state in the program's log (console.golog); the
// test waits on those lines and types as an operator would (xdotool, the
// header's Alt shortcuts and the keyboard); a browser page (Debian's
// chromium) on the program's external web server watches the theme.
"use strict";

const assert = require("assert");
const crypto = require("crypto");
const fs = require("fs");
const http = require("http");
const path = require("path");
const { spawnSync } = require("child_process");
const { chromium } = require("playwright-core");
const { Installation, Program, freePort } = require("./program");
const { XServer } = require("./xwindow");

const shots = process.env.TREL_SCREENSHOT_DIR || path.join(process.cwd(), "screenshots");
const kTitle = "^VELDOR HALDRIN \\(Asio Mode\\)$";  // a pattern
const kParameters = "HKCU\\SOFTWARE\\VELDOR\\HALDRIN.asio\\parameters";

function xdotool(display, args) {
  const r = spawnSync("xdotool", args, { env: Object.assign({}, process.env, { DISPLAY: display }), encoding: "utf8" });
  if (r.status !== 0) throw new Error("xdotool " + args.join(" ") + ": " + r.stderr);
  return r.stdout.trim();
}

// One run of the program in its window; `parameters`: the application
// parameters stored before the start; `device`: the virtual device's
// inputs ("\\0" between channels) and further settings.
async function run(name, parameters, body, device = {}) {
  const installation = new Installation();
  const x = new XServer(path.join(installation.home, "fb"));
  const port = await freePort();
  installation.install({
    Displaymute: ["REG_DWORD", 1],
    Displayoperate: ["REG_DWORD", 1],
    WebHTTPPort: ["REG_DWORD", port],
    WebHTTPInterface: ["REG_SZ", "127.0.0.1"],
    AllowPresetChange: ["REG_DWORD", 0],
    WebHTTPEnable: ["REG_DWORD", device.web ? 1 : 0],
  }, device.inputs || Array(8).fill("sine:1000").join("\\0"), {
    [kVirtual]: device.virtual ? device.virtual(installation.home) : {},
    ...(device.noParameters ? {} : { [kParameters]: parameters }),
  });
  let program = null;
  let ok = true;
  try {
    const display = await x.start();
    program = new Program(["-t", "-v", "-e", "TREL Virtual"],
      Object.assign({ DISPLAY: display }, installation.env, device.env ? device.env(installation.home) : {}));
    const runs = device.noRun ? [0, 0] : await program.waitFor(/Device "TREL Virtual" runs with (\d+) instances/);
    await body({ program, display, x, installation, port, instances: Number(runs[1]) });
    console.log("PASS " + name);
  } catch (error) {
    ok = false;
    console.log("FAIL " + name + "\n" + (error && error.stack ? error.stack : error) + "\n" + (program ? program.log : ""));
  } finally {
    if (program) {
      const end = await program.stop();
      if (end.code !== 0) {
        ok = false;
        console.log("FAIL " + name + ": the program ends in order: " + JSON.stringify(end) + "\n" + program.log);
      }
    }
    await x.stop();
    installation.remove();
  }
  return ok;
}

const page = (text) => "[WEBVIEW] [page: " + text + "]";

// A journal file of `entries` ({ago: seconds, identifier, priority,
// message}) in `folder`, written by systemd-journal-remote.
function writeJournal(folder, name, entries) {
  const parts = [];
  const now = BigInt(Date.now()) * 1000n;
  for (const e of entries) {
    const field = (key, value) => {
      const bytes = Buffer.from(String(value));
      if (!bytes.includes(10)) return parts.push(Buffer.from(key + "="), bytes, Buffer.from("\n"));
      const size = Buffer.alloc(8);
      size.writeBigUInt64LE(BigInt(bytes.length));
      parts.push(Buffer.from(key + "\n"), size, bytes, Buffer.from("\n"));
    };
    field("__REALTIME_TIMESTAMP", now - BigInt(e.ago) * 1000000n);
    field("SYSLOG_IDENTIFIER", e.identifier);
    field("PRIORITY", e.priority);
    field("MESSAGE", e.message);
    parts.push(Buffer.from("\n"));
  }
  fs.mkdirSync(folder, { recursive: true });
  const r = spawnSync("/lib/systemd/systemd-journal-remote", ["--output=" + path.join(folder, name + ".journal"), "-"],
    { input: Buffer.concat(parts) });
  if (r.status !== 0) throw new Error("systemd-journal-remote: " + r.stderr);
}

// An update server on loopback that always offers `version`.
function updateServer(version) {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      req.resume();
      req.on("end", () => {
        res.setHeader("Content-Type", "application/json");
        res.end(JSON.stringify({ version, description: "Test release", wiki: "https://example.invalid/notes" }));
      });
    });
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}
const kVirtual = "HKLM\\software\\asio\\TREL Virtual";

// The loudest of `channels` over the last tenth of a second the virtual
// driver wrote to its WAV sink (32-bit float, `count` channels).
function recentPeak(file, count, channels) {
  let fd;
  try {
    fd = fs.openSync(file, "r");
  } catch (e) {
    return null;
  }
  try {
    const head = Buffer.alloc(4096);
    fs.readSync(fd, head, 0, head.length, 0);
    const data = head.indexOf("data", 12, "ascii");
    if (data < 0) return null;
    const start = data + 8;
    const frameBytes = 4 * count;
    const frames = Math.floor((fs.fstatSync(fd).size - start) / frameBytes);
    const window = 4800;
    if (frames < window) return null;
    const tail = Buffer.alloc(window * frameBytes);
    fs.readSync(fd, tail, 0, tail.length, start + (frames - window) * frameBytes);
    let peak = 0;
    for (let f = 0; f < window; ++f) {
      for (const c of channels) peak = Math.max(peak, Math.abs(tail.readFloatLE(f * frameBytes + c * 4)));
    }
    return peak;
  } finally {
    fs.closeSync(fd);
  }
}

// Polls the WAV sink until `channels` sound (true) or are silent (false).
function waitForAudio(file, count, channels, sound) {
  return new Promise((resolve, reject) => {
    const end = Date.now() + 15000;
    const check = () => {
      const peak = recentPeak(file, count, channels);
      if (peak !== null && (sound ? peak > 0.01 : peak < 1e-4)) return resolve();
      if (Date.now() > end) return reject(new Error("channels " + channels + (sound ? " stay silent" : " keep sounding") + " (" + peak + ")"));
      setTimeout(check, 20);  // the next look at the growing file
    };
    check();
  });
}

function key(display, ...keys) {
  xdotool(display, ["key", "--clearmodifiers", ...keys]);
}

// An operator's action in the window: brings the window to the front, runs
// `keys` and waits for the line the page notes for it (only lines after
// the action count). Resolves with where the log stood before the action.
function actions(program, display) {
  let window = null;
  return async (keys, line) => {
    if (!window) {
      window = xdotool(display, ["search", "--name", kTitle]).split("\n")[0];
      xdotool(display, ["windowactivate", "--sync", window]);
    }
    const from = program.log.length;
    keys();
    await program.waitFor(page(line), 30000, from);
    return from;
  };
}

async function main() {
  const results = [];
  results.push(await run("without a password the window's page is administrator at once",
    { ShowStats: ["REG_DWORD", 1] }, async ({ program, x, instances }) => {
      await program.waitFor(page("login administrator (no password)"));
      await program.waitFor(page("device TREL Virtual, " + instances + " cards, routing shown"));
      await program.waitFor(page("meters of " + instances + " cards updated"));
      fs.mkdirSync(shots, { recursive: true });
      x.screenshot(path.join(shots, "embedded-mode.png"));
    }));

  results.push(await run("the setup dialog asks about unapplied changes and refuses a port range past 65535",
    { ShowStats: ["REG_DWORD", 1] }, async ({ program, display, instances }) => {
      await program.waitFor(page("device TREL Virtual, " + instances + " cards, routing shown"));
      const act = actions(program, display);
      await act(() => key(display, "alt+s"), "dialog Setup");
      // General tab, "Auto run" changed: Apply comes on.
      await act(() => key(display, "Right"), "setup tab general");
      await act(() => key(display, "Tab", "space"), "setup apply enabled");
      // Leaving the tab asks; "No" drops the change and goes on.
      await act(() => key(display, "shift+Tab", "Right"),
        "message Changes have not been applied.Do you want to apply them now?");
      const no = await act(() => key(display, "Tab", "Return"), "setup restored general");
      await program.waitFor(page("setup tab instances"), 30000, no);
      // The port range: the last port would pass 65535, nothing is changed.
      await act(() => key(display, "End"), "setup tab tools");
      await act(() => key(display, "Tab", "Return"), "dialog HTTP Port");
      await act(() => {
        key(display, "ctrl+a");
        xdotool(display, ["type", "--delay", "20", "65533"]);
        key(display, "Return");
      }, "message Invalid Port NumberYou have " + instances + " instances.The first port must be less than or equal to " + (65535 - instances));
    }));

  results.push(await run("sessions: New, Save only when not saved, Save As and Delete",
    { ShowStats: ["REG_DWORD", 1] }, async ({ program, display, installation, instances }) => {
      await program.waitFor(page("meters of " + instances + " cards updated"));
      await program.waitFor(page("session - Saved, save off, list "));
      const act = actions(program, display);
      // From the Setup button (focused again once its dialog closes), Tab
      // walks the header: log, About, the session list, New.
      await act(() => key(display, "alt+s"), "dialog Setup");
      await act(() => key(display, "Escape"), "dialog closed");
      await act(() => key(display, "Tab", "Tab", "Tab", "Tab", "Return"), "dialog Session - New");
      await act(() => key(display, "Return"), "message Session Name can not be empty");
      await act(() => key(display, "Return"), "dialog closed");
      await act(() => {
        xdotool(display, ["type", "--delay", "20", "Morning"]);
        key(display, "Return");
      }, "session Morning.json Saved, save off, list Morning");
      const sessions = installation.sessionsDir();
      if (!fs.existsSync(path.join(sessions, "Morning.json"))) throw new Error("no Morning.json");
      // Focus is back on New; Save is disabled, so Tab goes to Save As.
      await act(() => key(display, "Tab", "Return"), "dialog Session - Save As");
      await act(() => {
        xdotool(display, ["type", "--delay", "20", "Evening"]);
        key(display, "Return");
      }, "session Evening.json Saved, save off, list Evening|Morning");
      if (!fs.existsSync(path.join(sessions, "Evening.json"))) throw new Error("no Evening.json");
      // From Save As, Tab walks the device line and the first card's input
      // and preset lists to its Mute button: muting unsaves the session.
      const tabs = (n, k) => Array(n).fill(k);
      await act(() => key(display, ...tabs(7, "Tab"), "Return"),
        "session Evening.json NotSaved, save on, list Evening|Morning");
      await act(() => key(display, ...tabs(8, "shift+Tab"), "Return"),
        "session Evening.json Saved, save off, list Evening|Morning");
      if (!JSON.parse(fs.readFileSync(path.join(sessions, "Evening.json"), "utf8")).Instances[0].Mute) {
        throw new Error("the saved session does not hold the mute");
      }
      // Delete from the session list, reached from the Setup button.
      await act(() => key(display, "alt+s"), "dialog Setup");
      await act(() => key(display, "Escape"), "dialog closed");
      await act(() => {
        key(display, "Tab", "Tab", "Tab", "Return");
        xdotool(display, ["type", "--delay", "20", "Even"]);
        key(display, "Tab", "Return");
      }, "message Are you sure you want to delete the session 'Evening' ?");
      await act(() => key(display, "Return"), "session - Saved, save off, list Morning");
      if (fs.existsSync(path.join(sessions, "Evening.json"))) throw new Error("Evening.json is still there");
    }));

  results.push(await run("the routing editor moves an input and an output, and the audio follows",
    { ShowStats: ["REG_DWORD", 1] }, async ({ program, display, installation, instances }) => {
      await program.waitFor(page("meters of " + instances + " cards updated"));
      const act = actions(program, display);
      const wav = path.join(installation.home, "out.wav");
      // Card 1: from its silent input to the tone of input 3/4.
      await act(() => key(display, "alt+s"), "dialog Setup");
      await act(() => key(display, "Escape"), "dialog closed");
      await act(() => key(display, ...Array(10).fill("Tab"), "Down"), "routing 1:1>0 2:1>1 3:2>2 4:3>3");
      await waitForAudio(wav, 10, [0, 1], true);
      // Its output from 1/2 to the free 9/10: 1/2 falls silent.
      await act(() => key(display, "alt+s"), "dialog Setup");
      await act(() => key(display, "Escape"), "dialog closed");
      await act(() => key(display, ...Array(14).fill("Tab"), "V"), "routing 1:1>4 2:1>1 3:2>2 4:3>3");
      await waitForAudio(wav, 10, [8, 9], true);
      await waitForAudio(wav, 10, [0, 1], false);
    }, {
      inputs: "silence\\0silence" + "\\0sine:1000".repeat(6),
      virtual: (home) => ({ Outputs: ["REG_DWORD", 10], OutputFile: ["REG_SZ", path.join(home, "out.wav")] }),
    }));

  results.push(await run("a theme chosen in the window reaches a browser page",
    { ShowStats: ["REG_DWORD", 1] }, async ({ program, display, instances, port }) => {
      await program.waitFor(page("meters of " + instances + " cards updated"));
      const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true });
      try {
        const other = await browser.newPage();
        await other.goto("http://127.0.0.1:" + port + "/");
        await other.waitForFunction((n) => document.querySelectorAll(".card.card-ready").length === n, instances);
        assert.strictEqual(await other.evaluate(() => document.documentElement.dataset.theme), "round_dark");
        const act = actions(program, display);
        await act(() => key(display, "alt+s"), "dialog Setup");
        // Display tab: the theme list, "Square Dark" by its first letter, then Apply.
        await act(() => key(display, "Tab", "S"), "setup apply enabled");
        await act(() => key(display, "Tab", "Return"), "device TREL Virtual, " + instances + " cards, routing shown");
        await other.waitForFunction(() => document.documentElement.dataset.theme === "square_dark");
        const sheets = await other.evaluate(() => [...document.querySelectorAll("link.vd-theme")].filter((l) => !l.disabled).map((l) => l.dataset.theme));
        assert.deepStrictEqual(sheets, ["square_dark"]);
      } finally {
        await browser.close();
      }
    }, { web: true }));

  const updates = await updateServer("9.9.9");
  results.push(await run("the event log panel shows the source's recent entries; a newer version is announced at start",
    { StartupCheckUpdate: ["REG_DWORD", 1] }, async ({ program, installation }) => {
      await program.waitFor(page("events 1, newest WARNING"));
      await program.waitFor(page("update available 9.9.9"));
      writeJournal(path.join(installation.home, "journal"), "later",
        [{ ago: 0, identifier: "HALDRIN.asio", priority: 3, message: "written later" }]);
      await program.waitFor(page("events 2, newest ERROR"));
    }, {
      env: (home) => {
        writeJournal(path.join(home, "journal"), "before", [
          { ago: 120, identifier: "HALDRIN.asio", priority: 3, message: "too old" },
          { ago: 40, identifier: "other", priority: 3, message: "not ours" },
          { ago: 30, identifier: "HALDRIN.asio", priority: 4, message: "Driver \"TREL Virtual\" restarted\nafter a reset" },
        ]);
        return {
          TREL_JOURNAL_DIR: path.join(home, "journal"),
          VELDOR_UPDATE_INFO_SERVER: "http://127.0.0.1:" + updates.address().port + "/check",
        };
      },
    }));
  updates.close();

  results.push(await run("a first start shows the installation dialog; closing it removes it",
    {}, async ({ program, display, instances }) => {
      await program.waitFor(page("meters of " + instances + " cards updated"));
      await program.waitFor(page("dialog Installation"));
      const act = actions(program, display);
      await act(() => key(display, "Escape"), "dialog closed");
    }, { noParameters: true }));

  results.push(await run("a device that cannot start shows its error in place of the cards",
    { ShowStats: ["REG_DWORD", 1] }, async ({ program }) => {
      await program.waitFor(/\[WEBVIEW\] \[page: device error [^\]]+\]/);
    }, { virtual: () => ({ SampleRates: ["REG_SZ", "44100"] }), noRun: true }));

  const md5 = crypto.createHash("md5").update("studio-secret").digest("hex");
  results.push(await run("with a password the operator logs in and out",
    { AdminPassword: ["REG_SZ", md5] }, async ({ program, display, instances }) => {
      await program.waitFor(page("login live"));
      await program.waitFor(page("device TREL Virtual, " + instances + " cards, routing hidden"));
      const act = actions(program, display);
      await act(() => xdotool(display, ["key", "--clearmodifiers", "alt+a"]), "dialog Admin Configuration");
      await act(() => {
        xdotool(display, ["type", "--delay", "20", "wrong"]);
        xdotool(display, ["key", "Return"]);
      }, "message The password is invalid!");
      await act(() => xdotool(display, ["key", "Return"]), "dialog closed");
      await act(() => {
        xdotool(display, ["key", "ctrl+a", "BackSpace"]);
        xdotool(display, ["type", "--delay", "20", "studio-secret"]);
        xdotool(display, ["key", "Return"]);
      }, "routing shown");
      await program.waitFor(page("login administrator"));
      const logout = await act(() => xdotool(display, ["key", "--clearmodifiers", "alt+l"]), "routing hidden");
      await program.waitFor(page("login live"), 30000, logout);
    }));
  if (results.some((ok) => !ok)) process.exit(1);
}

main();
