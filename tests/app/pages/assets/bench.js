// Page side of bench/app_event_delivery.cpp: reports when a data event's rows are in a
// listener's hands, and how long the page's own thread was blocked meanwhile.
import { takeLongestStall } from "./stall.js";

const { invoke, listen, lastFetch } = window.fixtureBridge;

listen("balance_data", (rows) => {
  const received = { rows: rows.length, columns: rows.length ? rows[0].length : 0, fetch: lastFetch() };
  // Report after the page's thread is free again, with the longest stall seen so far.
  setTimeout(() => {
    received.pageStallMs = takeLongestStall();
    invoke("bench:received", received);
  }, 0);
});

// The first frame after the page's scripts ran.
requestAnimationFrame(() => invoke("bench:ready", {}));
