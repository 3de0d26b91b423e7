// The whole program for the page tests: a fresh installation in a temporary
// home (the virtual driver registered, the device's parameters stored), the
// program started as a child with its standard error read as it comes, and
// waits on its log lines. Shared by the page tests and the page benchmark.
"use strict";

const { spawn, spawnSync } = require("child_process");
const fs = require("fs");
const net = require("net");
const os = require("os");
const path = require("path");

const binDir = process.env.TREL_BIN_DIR || path.resolve(__dirname, "../../build/bin");

// A loopback port that was free a moment ago.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

class Installation {
  constructor() {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), "trel-page-"));
    this.env = {
      TREL_REGISTRY_DIR: path.join(this.home, "registry"),
      XDG_CONFIG_HOME: path.join(this.home, "config"),
      HOME: this.home,
      TMPDIR: this.home,
    };
  }
  sessionsDir() {
    return path.join(this.env.XDG_CONFIG_HOME, "VELDOR", "HALDRIN TREL", "Sessions");
  }
  // values: registry values of the device ({name: [type, data]}); sources:
  // the virtual driver's inputs ("sine:1000" per channel, "\0" between).
  // other: further keys, {key: {name: [type, data]}}.
  install(values, sources, other) {
    const device = "HKCU\\SOFTWARE\\VELDOR\\HALDRIN.asio\\devices\\TREL Virtual";
    const steps = [["register-driver", path.join(binDir, "drivers", "trel-virtual.so")]];
    for (const [name, [type, data]] of Object.entries(values)) {
      steps.push(["add", device, "-v", name, "-t", type, "-d", String(data)]);
    }
    if (sources) {
      steps.push(["add", "HKLM\\software\\asio\\TREL Virtual", "-v", "InputSources", "-t", "REG_MULTI_SZ", "-d", sources]);
    }
    for (const [key, named] of Object.entries(other || {})) {
      for (const [name, [type, data]] of Object.entries(named)) steps.push(["add", key, "-v", name, "-t", type, "-d", String(data)]);
    }
    for (const step of steps) {
      const r = spawnSync(path.join(binDir, "trel-reg"), step, { env: Object.assign({}, process.env, this.env), encoding: "utf8" });
      if (r.status !== 0) throw new Error("trel-reg " + step.join(" ") + ": " + r.stderr + r.stdout);
    }
  }
  remove() {
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}

class Program {
  constructor(args, env) {
    this.log = "";
    this.waiters = [];
    this.child = spawn(path.join(binDir, "haldrin-trel"), args, {
      env: Object.assign({}, process.env, env),
      stdio: ["ignore", "ignore", "pipe"],
    });
    this.exited = new Promise((resolve) => this.child.on("exit", (code, signal) => resolve({ code, signal })));
    this.child.stderr.setEncoding("utf8");
    this.child.stderr.on("data", (text) => {
      this.log += text;
      this.waiters = this.waiters.filter((w) => !w.check());
    });
    this.child.on("exit", () => {
      for (const w of this.waiters) w.fail();
      this.waiters = [];
    });
  }
  // Resolves with the first match of `pattern` (a text or a RegExp) in the
  // log after its first `from` characters; rejects when the program ends
  // first or after `ms`.
  waitFor(pattern, ms = 60000, from = 0) {
    return new Promise((resolve, reject) => {
      const find = () => {
        const log = this.log.slice(from);
        if (typeof pattern === "string") return log.includes(pattern) ? pattern : null;
        return log.match(pattern);
      };
      const timer = setTimeout(() => reject(new Error("timed out waiting for " + pattern + "\n" + this.log)), ms);
      const w = {
        check: () => {
          const found = find();
          if (found) {
            clearTimeout(timer);
            resolve(found);
          }
          return !!found;
        },
        fail: () => {
          clearTimeout(timer);
          reject(new Error("program ended before " + pattern + "\n" + this.log));
        },
      };
      if (!w.check()) this.waiters.push(w);
    });
  }
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGTERM");
    return this.exited;
  }
}

module.exports = { Installation, Program, freePort, binDir };
