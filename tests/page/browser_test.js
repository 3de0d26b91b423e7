// The page in browser mode: the program runs headless on the virtual device
// (a tone on every input) with the real engine, its external web server on
// loopback, and Debian's chromium shows the page. Every wait is on the
// page's state (DOM polling) or on a log line, never on a fixed time.
"use strict";

const assert = require("assert");
const fs = require("fs");
const path = require("path");
const { chromium } = require("playwright-core");
const { Installation, Program, freePort } = require("./program");

const shots = process.env.TREL_SCREENSHOT_DIR || path.join(process.cwd(), "screenshots");

async function main() {
  const installation = new Installation();
  const port = await freePort();
  installation.install({
    Displaymute: ["REG_DWORD", 1],
    Displayoperate: ["REG_DWORD", 0],
    WebHTTPPort: ["REG_DWORD", port],
    WebHTTPInterface: ["REG_SZ", ""],
    AllowPresetChange: ["REG_DWORD", 0],
    WebHTTPEnable: ["REG_DWORD", 0],
  }, Array(8).fill("sine:1000").join("\\0"));
  // A stored session for the session list.
  fs.mkdirSync(installation.sessionsDir(), { recursive: true });
  fs.writeFileSync(path.join(installation.sessionsDir(), "Studio_A.json"), JSON.stringify({
    Name: "Studio A",
    Instances: [{ Processor: "Announcer", Preset: "", Mute: false, Operate: true }],
  }));

  const program = new Program(["--headless", "-v", "-e", "TREL Virtual"], installation.env);
  let browser = null;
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
  try {
    await program.waitFor("Web interface at http://127.0.0.1:" + port + "/ (this machine only)");
    const runs = await program.waitFor(/Device "TREL Virtual" runs with (\d+) instances/);
    const instances = Number(runs[1]);
    browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true });
    const page = await browser.newPage({ viewport: { width: 1600, height: 900 } });
    const consoleErrors = [];
    page.on("console", (m) => m.type() === "error" && consoleErrors.push(m.text()));
    page.on("pageerror", (e) => consoleErrors.push(String(e)));
    await page.goto("http://127.0.0.1:" + port + "/");

    await step("the header has no administration", async () => {
      await page.locator("#button-about").waitFor();
      for (const id of ["#button-admin", "#button-live", "#button-setup", "#button-log", "#device-list", "#naming-list", "#stats"]) {
        assert.strictEqual(await page.locator(id).count(), 0, id);
      }
      assert.strictEqual(await page.locator("#session-new").isVisible(), false);
    });

    await step("one card per instance, without routing controls", async () => {
      await page.waitForFunction((n) => document.querySelectorAll(".card.card-ready").length === n, instances);
      assert.strictEqual(await page.locator(".card .vd-route").count(), 0);
      assert.strictEqual(await page.locator(".card").first().locator(".vd-meter").count(), 6);
    });

    const level = (card, title) => page.evaluate(([c, t]) => {
      const meter = [...document.querySelectorAll(".card")[c].querySelectorAll(".vd-meter")]
        .find((m) => m.querySelector(".vd-meter-title").textContent === t);
      return JSON.parse(meter.dataset.level || "null");
    }, [card, title]);
    const waitLevel = (card, title, holds) => page.waitForFunction(([c, t, h]) => {
      const meter = [...document.querySelectorAll(".card")[c].querySelectorAll(".vd-meter")]
        .find((m) => m.querySelector(".vd-meter-title").textContent === t);
      const v = JSON.parse(meter.dataset.level || "null");
      return typeof v === "number" && (h === "loud" ? v > -30 : v <= -90);
    }, [card, title, holds], { timeout: 15000 });

    await step("meters move with the tone", async () => {
      await waitLevel(0, "Input", "loud");
      await waitLevel(0, "Output", "loud");
      const answers = Number(await page.locator(".card").first().getAttribute("data-answers"));
      await page.waitForFunction((a) => Number(document.querySelector(".card").dataset.answers) > a + 2, answers);
      const clip = await page.evaluate(() => document.querySelector(".card .vd-meter-fill").style.clipPath);
      assert.match(clip, /^inset\([0-9.]+%( 0(px)?)*\)$/);
    });

    await step("the mute button mutes the instance", async () => {
      const mute = page.locator(".card").first().locator('.vd-onoff[data-id="mute"]');
      assert.strictEqual(await mute.getAttribute("aria-pressed"), "false");
      await mute.click();
      await page.waitForFunction(() => document.querySelector('.card .vd-onoff[data-id="mute"]').getAttribute("aria-pressed") === "true");
      const state = await page.evaluate(() => server_sendCommand(0, '{"get":{"settings":{"general":{"mute":null}}}}'));
      assert.strictEqual(JSON.parse(state).get.settings.general.mute, true);
      await waitLevel(0, "Output", "silent");
      await waitLevel(1, "Output", "loud");
      await page.locator(".card").first().locator(".card-top .vd-state[data-id=mute].vd-state-on").waitFor();
      await mute.click();
      await waitLevel(0, "Output", "loud");
    });

    await step("a hidden button and the locked preset list", async () => {
      assert.strictEqual(await page.locator('.card .vd-onoff[data-id="operate"]').first().isVisible(), false);
      assert.strictEqual(await page.locator(".card .card-preset").first().isDisabled(), true);
      await page.waitForFunction(() => document.querySelector(".card .card-preset").options.length > 1);
    });

    await step("a refused action is shown to the user", async () => {
      await page.evaluate(() => {
        const select = document.querySelector(".card .card-preset");
        select.disabled = false;
        select.value = select.options[select.options.length - 1].value;
        select.dispatchEvent(new Event("change"));
      });
      const box = page.locator(".vd-message");
      await box.waitFor();
      assert.match(await box.textContent(), /not allowed/);
      await page.locator(".vd-dialog-window .vd-button", { hasText: "OK" }).click();
      await box.waitFor({ state: "detached" });
    });

    await step("a session is loaded from the list", async () => {
      await page.locator("#session-list .vd-list-current").click();
      await page.locator("#session-list .vd-list-item", { hasText: "Studio A" }).click();
      await page.waitForFunction(() => document.querySelector(".card .card-name").textContent === "Announcer");
      await page.waitForFunction(() => document.querySelector("#session-list .vd-list-current").textContent === "Studio A");
    });

    await step("the page's scripts ran without errors", async () => {
      // The adapter writes each refused request to the console (the refusal above).
      assert.deepStrictEqual(consoleErrors.filter((e) => !e.startsWith("server_ws: ")), []);
    });

    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, "browser-mode.png") });
  } catch (error) {
    failures.push("setup");
    console.log("FAIL setup\n" + (error && error.stack ? error.stack : error));
  } finally {
    if (browser) await browser.close();
    const end = await program.stop();
    if (end.code !== 0) {
      failures.push("program end");
      console.log("FAIL the program ends in order: " + JSON.stringify(end) + "\n" + program.log);
    }
    installation.remove();
  }
  await presetsAllowed(step);
  if (failures.length) {
    console.log(failures.length + " failed: " + failures.join(", "));
    process.exit(1);
  }
}

// With "AllowPresetChange" the list is open to a browser and a choice loads
// the preset in the engine.
async function presetsAllowed(step) {
  const installation = new Installation();
  const port = await freePort();
  installation.install({
    Displaymute: ["REG_DWORD", 1],
    Displayoperate: ["REG_DWORD", 1],
    WebHTTPPort: ["REG_DWORD", port],
    WebHTTPInterface: ["REG_SZ", ""],
    AllowPresetChange: ["REG_DWORD", 1],
    WebHTTPEnable: ["REG_DWORD", 0],
  });
  const program = new Program(["--headless", "-v", "-e", "TREL Virtual"], installation.env);
  let browser = null;
  try {
    await step("with AllowPresetChange a browser changes the preset", async () => {
      await program.waitFor("Web interface at http://127.0.0.1:" + port + "/ (this machine only)");
      browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true });
      const page = await browser.newPage();
      await page.goto("http://127.0.0.1:" + port + "/");
      const preset = page.locator(".card .card-preset").first();
      await page.waitForFunction(() => document.querySelector(".card .card-preset") &&
        document.querySelector(".card .card-preset").options.length > 1);
      assert.strictEqual(await preset.isDisabled(), false);
      assert.strictEqual(await page.locator('.card .vd-onoff[data-id="operate"]').first().isVisible(), true);
      const current = await preset.inputValue();
      const other = await page.evaluate((c) => [...document.querySelector(".card .card-preset").options].map((o) => o.value).find((v) => v && v !== c), current);
      await preset.selectOption(other);
      const answer = async () => JSON.parse(await page.evaluate(() => server_sendCommand(0, '{"get":{"presetinfo":{"name":null}}}')));
      await page.waitForFunction(async (o) => JSON.parse(await server_sendCommand(0, '{"get":{"presetinfo":{"name":null}}}')).get.presetinfo.name === o, other);
      assert.strictEqual((await answer()).get.presetinfo.name, other);
      assert.strictEqual(await page.locator(".vd-message").count(), 0);
    });
  } finally {
    if (browser) await browser.close();
    await program.stop();
    installation.remove();
  }
}

main();
