// Waiting helpers of the tests that run the real program.

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A bound that does not keep the test process alive once the race is won.
export const bound = (ms) => new Promise((r) => setTimeout(r, ms).unref()).then(() => null);

// Polls fn every 100 ms until it gives a truthy value (returned) or the time
// is up; `context` (a function) adds text to the failure.
export async function until(fn, what, timeoutMs = 20_000, context = () => '') {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})${context()}`);
    await sleep(100);
  }
}
