// The page thread's heartbeat for the benchmarks: the longest gap between ticks is how
// long the page could not react.
let lastTick = performance.now();
let longest = 0;
setInterval(() => {
  const now = performance.now();
  longest = Math.max(longest, now - lastTick);
  lastTick = now;
}, 10);

/** The longest stall since the last call, the one under way included; starts the next. */
export function takeLongestStall() {
  const now = performance.now();
  const out = Math.max(longest, now - lastTick);
  longest = 0;
  lastTick = now;
  return out;
}
