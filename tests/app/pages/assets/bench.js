// Page side of bench/app_event_delivery.cpp: reports when a data event's rows are in a
// listener's hands, and how long the page's own thread was blocked meanwhile.
const { invoke, listen, lastFetch } = window.fixtureBridge;

let lastTick = performance.now();
let longestStall = 0;
setInterval(() => {
  const now = performance.now();
  longestStall = Math.max(longestStall, now - lastTick);
  lastTick = now;
}, 10);

listen("balance_data", (rows) => {
  const received = { rows: rows.length, columns: rows.length ? rows[0].length : 0, fetch: lastFetch() };
  // Report after the page's thread is free again, with the longest stall seen so far.
  setTimeout(() => {
    received.pageStallMs = longestStall;
    longestStall = 0;
    invoke("bench:received", received);
  }, 0);
});

// The first frame after the page's scripts ran.
requestAnimationFrame(() => invoke("bench:ready", {}));
