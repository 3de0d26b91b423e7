// Web-socket client of the host's command channel: numbered requests whose
// answers settle promises by "RefID", and events without a number.
(function (global) {
  "use strict";

  const kMaxRef = Number.MAX_SAFE_INTEGER;

  class WSClient {
    // handlers: {onOpen(), onClose(), onEvent(cmd, data)}
    constructor(url, handlers) {
      this.url = url;
      this.handlers = handlers || {};
      this.ref = 0;
      this.pending = new Map();
      this.socket = null;
    }
    static pageURL(path) {
      const scheme = global.location.protocol === "https:" ? "wss://" : "ws://";
      return scheme + global.location.host + path;
    }
    isOpen() {
      return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
    }
    open() {
      const socket = new WebSocket(this.url);
      this.socket = socket;
      socket.onopen = () => this.handlers.onOpen && this.handlers.onOpen();
      socket.onclose = () => {
        for (const [, p] of this.pending) p.reject("websocket not open");
        this.pending.clear();
        if (this.handlers.onClose) this.handlers.onClose();
      };
      socket.onmessage = (message) => this.receive(message.data);
    }
    nextRef() {
      this.ref = this.ref >= kMaxRef ? 0 : this.ref + 1;
      return this.ref;
    }
    request(cmd, data) {
      if (!this.isOpen()) return Promise.reject("websocket not open");
      const ref = this.nextRef();
      return new Promise((resolve, reject) => {
        this.pending.set(ref, { resolve, reject });
        this.socket.send(JSON.stringify({ Cmd: cmd, Data: data === undefined ? null : data, RefID: ref }));
      });
    }
    receive(text) {
      let message;
      try {
        message = JSON.parse(text);
      } catch (e) {
        console.error("WSClient: invalid message", text);
        return;
      }
      if (message === null || typeof message !== "object") {
        console.error("WSClient: invalid message", text);
        return;
      }
      if ("RefID" in message) {
        const p = this.pending.get(message.RefID);
        if (!p) return;
        this.pending.delete(message.RefID);
        if (message.Error === "" || message.Error === undefined) p.resolve(message.Data);
        else p.reject(message.Error);
      } else if (message.Cmd && this.handlers.onEvent) {
        this.handlers.onEvent(message.Cmd, message.Data);
      }
    }
  }
  global.WSClient = WSClient;
})(window);
