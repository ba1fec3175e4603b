import { setTimeout as sleep } from 'node:timers/promises';

// One factor for slow machines (sanitizer builds, loaded CI) instead of scattered waits.
export const TIME_FACTOR = Number(process.env.SDK_TEST_TIME_FACTOR) || 1;

// Waits for something that must happen, failing with `message` if it has not after a generous while.
export async function within(promise, message, ms = 10000) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms * TIME_FACTOR);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

export { sleep };
