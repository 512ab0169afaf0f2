// Stand-in page bridge: the host protocol in its smallest form, so the window host can
// be tested and measured before (and independently of) the real pages.
const pending = new Map();
const listeners = new Map();
let nextId = 1;
let nextSeq = 1;
let lastFetch = null; // timings of the last fetched payload, for the benchmark
const arrived = new Map(); // seq -> Promise of [name, payload]

function deliver() {
  while (arrived.has(nextSeq)) {
    const entry = arrived.get(nextSeq);
    if (entry.state !== "ready") return;
    arrived.delete(nextSeq);
    nextSeq += 1;
    for (const handler of listeners.get(entry.name) ?? []) handler(entry.payload);
  }
}

window.__varnetta = {
  answer(id, ok, value) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value);
    else p.reject(new Error(value));
  },
  event(name, seq, value) {
    const entry = { name, state: "ready", payload: value };
    arrived.set(seq, entry);
    if (arguments.length < 3) {
      entry.state = "fetching";
      const started = performance.now();
      // The reply to a message by default; the scheme fetch on request, to compare.
      const taker = window.webkit.messageHandlers.varnettaEvent;
      const takeParts = async () => {
        let text = "";
        for (;;) {
          const [part, last] = await taker.postMessage(seq);
          text += part;
          if (last) return text;
        }
      };
      const text = taker && !location.search.includes("via=fetch")
        ? takeParts()
        : fetch(`/__event/${seq}`).then((r) => r.text());
      text.then((text) => {
          const fetched = performance.now();
          entry.payload = JSON.parse(text);
          lastFetch = { bytes: text.length, fetchMs: fetched - started, parseMs: performance.now() - fetched };
          entry.state = "ready";
          deliver();
        });
      return;
    }
    deliver();
  },
};

function invoke(cmd, args = {}) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    window.webkit.messageHandlers.varnetta.postMessage(JSON.stringify({ id, cmd, args }));
  });
}

function listen(name, handler) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(handler);
  return () => listeners.get(name).delete(handler);
}

window.fixtureBridge = { invoke, listen, lastFetch: () => lastFetch };
