// The page's plain scripts in node, without a browser: the elapsed-time form
// of the statistics footer, the web-socket client's request numbers and
// answers, and the variable tree of the control library.
"use strict";

const assert = require("assert");
const fs = require("fs");
const path = require("path");
const vm = require("vm");

const js = path.resolve(__dirname, "../../site/static/js");

function load(files, extra) {
  const context = vm.createContext(Object.assign({ console }, extra || {}));
  context.window = context;
  for (const f of files) vm.runInContext(fs.readFileSync(path.join(js, f), "utf8"), context, { filename: f });
  return context;
}

// Objects made inside the scripts' context, as plain values of this one.
const plain = (value) => JSON.parse(JSON.stringify(value));

const cases = [];
const test = (name, fn) => cases.push([name, fn]);

test("elapsed time: fields split off above 60 s, 60 min and 24 h", () => {
  const { common } = load(["lib/common.js"]);
  const table = [
    [0, "0"], [999, "0"], [59999, "59"], [60000, "60"], [61000, "1:01"], [3600000, "60:00"],
    [3661000, "1:01:01"], [86400000, "24:00:00"], [90061000, "1:01:01:01"], [-5, "0"],
  ];
  for (const [ms, text] of table) assert.strictEqual(common.elapsed(ms), text, String(ms));
});

test("web-socket client: numbered requests settled by RefID, events apart", async () => {
  const sent = [];
  const events = [];
  class FakeSocket {
    constructor(url) {
      this.url = url;
      this.readyState = 1;
      FakeSocket.last = this;
    }
    send(text) {
      sent.push(JSON.parse(text));
    }
  }
  FakeSocket.OPEN = 1;
  const ctx = load(["lib/wsclient.js"], { WebSocket: FakeSocket, location: { protocol: "https:", host: "h:1" } });
  assert.strictEqual(ctx.WSClient.pageURL("/wsnorrel"), "wss://h:1/wsnorrel");
  const client = new ctx.WSClient("ws://x/wsnorrel", { onEvent: (cmd, data) => events.push([cmd, data]) });
  await assert.rejects(client.request("GetSession"), (e) => e === "websocket not open");
  client.open();
  const first = client.request("GetAllParameters");
  const second = client.request("NewClient", { Idx: 2 });
  assert.deepStrictEqual(sent, [
    { Cmd: "GetAllParameters", Data: null, RefID: 1 },
    { Cmd: "NewClient", Data: { Idx: 2 }, RefID: 2 },
  ]);
  const socket = FakeSocket.last;
  socket.onmessage({ data: JSON.stringify({ RefID: 2, Cmd: "NewClient", Data: null, Error: "NewClient Invalid instance index" }) });
  socket.onmessage({ data: JSON.stringify({ Cmd: "UpdateTheme", Data: "square_white" }) });
  socket.onmessage({ data: JSON.stringify({ RefID: 1, Cmd: "GetAllParameters", Data: { Error: "" }, Error: "" }) });
  assert.deepStrictEqual(plain(await first), { Error: "" });
  await assert.rejects(second, (e) => e === "NewClient Invalid instance index");
  assert.deepStrictEqual(events, [["UpdateTheme", "square_white"]]);
  // The counter goes back to 0 when it would pass the largest number.
  client.ref = Number.MAX_SAFE_INTEGER;
  client.request("GetSession");
  assert.strictEqual(sent[sent.length - 1].RefID, 0);
  // A closed socket fails what waits.
  const pending = client.request("GetSession");
  socket.readyState = 3;
  socket.onclose();
  await assert.rejects(pending, (e) => e === "websocket not open");
});

test("variable tree: merge, lookup, nest and what a change touches", () => {
  const { vd } = load(["lib/control/vd_core.js"]);
  const tree = vd.merge({}, { vu: { in: { vu: { pk: -20 } } }, settings: { general: { mute: false } } });
  vd.merge(tree, { vu: { in: { vu: { pk: -10 } } } });
  assert.strictEqual(vd.lookup(tree, "vu.in.vu.pk"), -10);
  assert.strictEqual(vd.lookup(tree, "settings.general.mute"), false);
  assert.strictEqual(vd.lookup(tree, "settings.general.operate"), undefined);
  assert.deepStrictEqual(plain(vd.nest("settings.general.mute", true)), { settings: { general: { mute: true } } });
  const diff = { vu: { in: { vu: { pk: -3 } } } };
  const touches = [["vu.in.vu.pk", true], ["vu.in", true], ["vu.out.vu.pk", false], ["settings.general.mute", false]];
  for (const [p, t] of touches) assert.strictEqual(vd.touches(diff, p), t, p);
});

(async () => {
  let failed = 0;
  for (const [name, fn] of cases) {
    try {
      await fn();
      console.log("PASS " + name);
    } catch (error) {
      failed += 1;
      console.log("FAIL " + name + "\n" + (error && error.stack ? error.stack : error));
    }
  }
  process.exit(failed ? 1 : 0);
})();
