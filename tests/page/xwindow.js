// A private X server with a window manager for the window tests, and its
// screen as a PNG file (Xvfb keeps the screen in an XWD file in -fbdir).
"use strict";

const { spawn } = require("child_process");
const fs = require("fs");
const path = require("path");
const zlib = require("zlib");

class XServer {
  constructor(dir) {
    this.dir = dir;
    fs.mkdirSync(dir, { recursive: true });
  }
  // Resolves with the display name once Xvfb accepts connections.
  start() {
    return new Promise((resolve, reject) => {
      this.xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1440x900x24", "-nolisten", "tcp", "-fbdir", this.dir],
        { stdio: ["ignore", "ignore", "ignore", "pipe"] });
      let text = "";
      this.xvfb.stdio[3].setEncoding("utf8");
      this.xvfb.stdio[3].on("data", (chunk) => {
        text += chunk;
        if (text.includes("\n")) {
          this.display = ":" + text.trim();
          this.wm = spawn("openbox", ["--sm-disable"], { env: Object.assign({}, process.env, { DISPLAY: this.display }), stdio: "ignore" });
          resolve(this.display);
        }
      });
      this.xvfb.on("exit", () => reject(new Error("Xvfb ended")));
    });
  }
  // Resolves once the window manager and the server have ended, so that
  // the next server cannot meet this one's display number.
  stop() {
    const ended = (child) => new Promise((resolve) => {
      if (!child || child.exitCode !== null || child.signalCode !== null) return resolve();
      child.once("exit", resolve);
      child.kill();
    });
    return ended(this.wm).then(() => ended(this.xvfb));
  }
  // Writes the screen as a PNG file.
  screenshot(file) {
    const xwd = fs.readFileSync(path.join(this.dir, "Xvfb_screen0"));
    const h = (i) => xwd.readUInt32BE(i * 4);
    const headerSize = h(0), width = h(4), height = h(5), byteOrder = h(7), bpp = h(11), stride = h(12), ncolors = h(19);
    if (bpp !== 32) throw new Error("unexpected XWD depth " + bpp);
    const data = headerSize + ncolors * 12;
    const raw = Buffer.alloc((width * 3 + 1) * height);
    for (let y = 0; y < height; ++y) {
      raw[y * (width * 3 + 1)] = 0;
      for (let x = 0; x < width; ++x) {
        const at = data + y * stride + x * 4;
        const pixel = byteOrder === 0 ? xwd.readUInt32LE(at) : xwd.readUInt32BE(at);
        const o = y * (width * 3 + 1) + 1 + x * 3;
        raw[o] = (pixel >> 16) & 255;
        raw[o + 1] = (pixel >> 8) & 255;
        raw[o + 2] = pixel & 255;
      }
    }
    const crcTable = Array.from({ length: 256 }, (_, n) => {
      let c = n;
      for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      return c >>> 0;
    });
    const crc = (buf) => {
      let c = 0xffffffff;
      for (const b of buf) c = crcTable[(c ^ b) & 255] ^ (c >>> 8);
      return (c ^ 0xffffffff) >>> 0;
    };
    const chunk = (type, body) => {
      const len = Buffer.alloc(4);
      len.writeUInt32BE(body.length);
      const tb = Buffer.concat([Buffer.from(type, "ascii"), body]);
      const c = Buffer.alloc(4);
      c.writeUInt32BE(crc(tb));
      return Buffer.concat([len, tb, c]);
    };
    const ihdr = Buffer.alloc(13);
    ihdr.writeUInt32BE(width, 0);
    ihdr.writeUInt32BE(height, 4);
    ihdr[8] = 8;
    ihdr[9] = 2;
    fs.writeFileSync(file, Buffer.concat([
      Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
      chunk("IHDR", ihdr), chunk("IDAT", zlib.deflateSync(raw)), chunk("IEND", Buffer.alloc(0)),
    ]));
  }
}

module.exports = { XServer };
