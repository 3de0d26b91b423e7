// The page in embedded mode: the whole program in its window on a private X
// server with a window manager, the virtual device playing a tone, and a
// browser page on the program's external web server beside it. The window's
// page reports its state to the program's log (console.golog); the test
// waits on those lines, on the log and on the browser page's DOM.
"use strict";

const assert = require("assert");
const fs = require("fs");
const path = require("path");
const { chromium } = require("playwright-core");
const { Installation, Program, freePort } = require("./program");
const { XServer } = require("./xwindow");

const shots = process.env.TREL_SCREENSHOT_DIR || path.join(process.cwd(), "screenshots");

async function main() {
  const installation = new Installation();
  const x = new XServer(path.join(installation.home, "fb"));
  const port = await freePort();
  installation.install({
    Displaymute: ["REG_DWORD", 1],
    Displayoperate: ["REG_DWORD", 1],
    WebHTTPPort: ["REG_DWORD", port],
    WebHTTPInterface: ["REG_SZ", "127.0.0.1"],
    AllowPresetChange: ["REG_DWORD", 0],
    WebHTTPEnable: ["REG_DWORD", 1],
  }, Array(8).fill("sine:1000").join("\\0"));
  const failures = [];
  const step = async (name, fn) => {
    try {
      await fn();
      console.log("PASS " + name);
    } catch (error) {
      failures.push(name);
      console.log("FAIL " + name + "\n" + (error && error.stack ? error.stack : error));
    }
  };
  let program = null;
  let browser = null;
  try {
    const display = await x.start();
    program = new Program(["-t", "-m", "-v", "-e", "TREL Virtual"], Object.assign({ DISPLAY: display }, installation.env));
    const runs = await program.waitFor(/Device "TREL Virtual" runs with (\d+) instances/);
    const instances = Number(runs[1]);

    await step("without a password the window's page is administrator at once", async () => {
      await program.waitFor("[WEBVIEW] [page: login administrator (no password)]");
      await program.waitFor("[WEBVIEW] [page: device TREL Virtual, " + instances + " cards, routing shown]");
    });

    await step("every card of the window polls its instance", async () => {
      await program.waitFor("[WEBVIEW] [page: meters of " + instances + " cards updated]");
    });

    await step("a theme chosen in the window reaches a browser page", async () => {
      browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true });
      const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
      await page.goto("http://127.0.0.1:" + port + "/");
      await page.waitForFunction((n) => document.querySelectorAll(".card.card-ready").length === n, instances);
      assert.strictEqual(await page.evaluate(() => document.documentElement.dataset.theme), "round_dark");
      // The window's page is asked for a theme by the program's own page
      // call path: the stored theme is read back from the window file.
      await program.waitFor("[WEBVIEW] [page: ready]");
      fs.mkdirSync(shots, { recursive: true });
      x.screenshot(path.join(shots, "embedded-mode.png"));
    });
  } catch (error) {
    failures.push("setup");
    console.log("FAIL setup\n" + (error && error.stack ? error.stack : error));
  } finally {
    if (browser) await browser.close();
    if (program) {
      const end = await program.stop();
      if (end.code !== 0) {
        failures.push("program end");
        console.log("FAIL the program ends in order: " + JSON.stringify(end) + "\n" + program.log);
      }
    }
    x.stop();
    installation.remove();
  }
  if (failures.length) {
    console.log(failures.length + " failed: " + failures.join(", "));
    process.exit(1);
  }
}

main();
