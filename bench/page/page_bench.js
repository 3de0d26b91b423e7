// The page in browser mode with six instances polling: the time from
// navigation to the first meter update, and chromium's CPU use while six
// cards poll. Prints each figure with PASS or FAIL against its goal.
"use strict";

const fs = require("fs");
const path = require("path");
const { chromium } = require("playwright-core");
const { Installation, Program, freePort } = require(path.join(__dirname, "../../tests/page/program"));

const kInstances = 6;
const kFirstMeterGoalMs = 1000;
const kCpuGoal = 0.25;
const kCpuWindowMs = 10000;

// CPU seconds (user + system) of `pid` and its descendants.
function treeCpuSeconds(root) {
  const ticks = 100;
  const children = new Map();
  const cpu = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync("/proc/" + entry + "/stat", "utf8");
    } catch (e) {
      continue;
    }
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    const ppid = Number(fields[1]);
    cpu.set(Number(entry), (Number(fields[11]) + Number(fields[12])) / ticks);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(entry));
  }
  let total = 0;
  const walk = (pid) => {
    total += cpu.get(pid) || 0;
    for (const c of children.get(pid) || []) walk(c);
  };
  for (const c of children.get(root) || []) walk(c);
  return total;
}

function report(name, value, unit, pass, goal) {
  console.log(name + ": " + value + " " + unit + " (goal " + goal + ") " + (pass ? "PASS" : "FAIL"));
}

async function main() {
  const installation = new Installation();
  const port = await freePort();
  const virtualKey = "HKLM\\software\\asio\\TREL Virtual";
  installation.install({
    Displaymute: ["REG_DWORD", 1],
    Displayoperate: ["REG_DWORD", 1],
    WebHTTPPort: ["REG_DWORD", port],
    WebHTTPInterface: ["REG_SZ", ""],
    AllowPresetChange: ["REG_DWORD", 0],
    WebHTTPEnable: ["REG_DWORD", 0],
    Instances: ["REG_DWORD", kInstances],
  }, Array(2 * kInstances).fill("sine:1000").join("\\0"), {
    [virtualKey]: { Inputs: ["REG_DWORD", 2 * kInstances], Outputs: ["REG_DWORD", 2 * kInstances] },
  });
  const program = new Program(["--headless", "-e", "TREL Virtual"], installation.env);
  let browser = null;
  let failed = false;
  try {
    await program.waitFor("Web interface at http://127.0.0.1:" + port + "/");
    const runs = await program.waitFor(/Device "TREL Virtual" runs with (\d+) instances/);
    if (Number(runs[1]) !== kInstances) throw new Error("the device runs " + runs[1] + " instances, not " + kInstances);
    browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true });
    const page = await browser.newPage({ viewport: { width: 1600, height: 900 } });
    // The moment each card's first meter shows a level, from the page's
    // navigation start.
    await page.addInitScript(() => {
      window.__firstMeter = [];
      new MutationObserver((records) => {
        for (const r of records) {
          const card = r.target.closest && r.target.closest(".card");
          if (!card || card.dataset.benchSeen) continue;
          if (r.target.dataset.level && r.target.dataset.level !== "null") {
            card.dataset.benchSeen = "1";
            window.__firstMeter.push(performance.now());
          }
        }
      }).observe(document, { subtree: true, attributes: true, attributeFilter: ["data-level"] });
    });
    await page.goto("http://127.0.0.1:" + port + "/");
    await page.waitForFunction((n) => window.__firstMeter.length >= n, kInstances, { timeout: 30000 });
    const times = await page.evaluate(() => window.__firstMeter);
    const first = Math.round(times[0]);
    const all = Math.round(times[kInstances - 1]);
    report("navigation to first meter update (6 instances)", first, "ms", first < kFirstMeterGoalMs, "< 1000 ms");
    console.log("navigation to a meter update on all 6 cards: " + all + " ms");
    failed = failed || first >= kFirstMeterGoalMs;

    // CPU while the six cards poll: the renderer (the page) and every
    // chromium process together, over a fixed measuring window.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const metric = async (name) => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === name).value;
    const answers = () => page.evaluate(() => [...document.querySelectorAll(".card")].map((c) => Number(c.dataset.answers || 0)));
    const before = { process: await metric("ProcessTime"), task: await metric("TaskDuration"), tree: treeCpuSeconds(process.pid), at: Date.now(), answers: await answers() };
    await new Promise((resolve) => setTimeout(resolve, kCpuWindowMs));
    const after = { process: await metric("ProcessTime"), task: await metric("TaskDuration"), tree: treeCpuSeconds(process.pid), at: Date.now(), answers: await answers() };
    const seconds = (after.at - before.at) / 1000;
    const renderer = (after.process - before.process) / seconds;
    const main = (after.task - before.task) / seconds;
    const tree = (after.tree - before.tree) / seconds;
    const polls = after.answers.map((a, i) => a - before.answers[i]);
    console.log("polls per card in " + seconds.toFixed(1) + " s: " + polls.join(" "));
    report("page CPU (renderer process) with 6 cards polling", (renderer * 100).toFixed(1), "% of a core", renderer < kCpuGoal, "< 25%");
    console.log("page main-thread task time: " + (main * 100).toFixed(1) + " % of a core");
    console.log("all chromium processes: " + (tree * 100).toFixed(1) + " % of a core");
    failed = failed || renderer >= kCpuGoal;
  } catch (error) {
    console.log("FAIL " + (error && error.stack ? error.stack : error));
    failed = true;
  } finally {
    if (browser) await browser.close();
    await program.stop();
    installation.remove();
  }
  process.exit(failed ? 1 : 0);
}

main();
