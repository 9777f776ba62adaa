// Preloaded into a measured node process (NODE_OPTIONS="--expose-gc --require .../forced_gc.cjs"):
// on SIGUSR2 it collects garbage fully and prints the process's memory afterwards as one line of
// JSON on standard error, so that a benchmark reads what the process holds, not what the
// collector has yet to free. SIGUSR2 is free in node (SIGUSR1 starts the inspector) and in the
// programs measured.
"use strict";
process.on("SIGUSR2", () => {
    // Twice: weak callbacks and finalisers of the first collection free more in the second.
    global.gc?.();
    global.gc?.();
    const usage = process.memoryUsage();
    process.stderr.write(`forced-gc ${JSON.stringify({ collected: typeof global.gc === "function", ...usage })}\n`);
});
