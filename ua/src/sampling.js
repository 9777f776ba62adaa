// The sampling intervals the endpoint grants. Each interval an item is sampled at is a DA group
// (with its channels and scans): a client that asked for every interval between 50 ms and an
// hour would make thousands. Requests are revised to the nearest of a few steps.

// A monitored item is a DA item and memory of its own: a session holds at most this many.
export const MAX_MONITORED_ITEMS_PER_SESSION = 20000;

const FAST_STEPS_MS = [50, 100, 250, 500, 1000];
const SECOND_MS = 1000;
const MINUTE_MS = 60 * SECOND_MS;
const HOUR_MS = 60 * MINUTE_MS;

function nearest(value, unit) {
    return Math.max(unit, Math.round(value / unit) * unit);
}

/**
 * The step for a sampling interval (ms) the stack has already bounded: 50, 100, 250, 500 or
 * 1000 ms, whole seconds up to a minute, whole minutes up to an hour; the nearest one, a tie
 * going to the slower. 0 and negative intervals are the stack's to settle and pass unchanged.
 */
export function revisedSamplingInterval(interval) {
    if (!(interval > 0)) return interval;
    if (interval <= SECOND_MS) {
        let best = FAST_STEPS_MS[0];
        for (const step of FAST_STEPS_MS) {
            if (Math.abs(step - interval) <= Math.abs(best - interval)) best = step;
        }
        return best;
    }
    if (interval < MINUTE_MS) return nearest(interval, SECOND_MS);
    return Math.min(HOUR_MS, nearest(interval, MINUTE_MS));
}
