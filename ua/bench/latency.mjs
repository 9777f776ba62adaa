// How long a change in PLC memory takes to reach a UA client as a data-change notification.
// The sample plant runs on PLC simulators; one session monitors PumpStation.Heartbeat (a word
// that nothing in the simulator moves) at sampling interval S in a subscription publishing every
// P. COUNT times, at random spacings so that the change falls at every phase of the scan and of
// the publishing cycle, a new value is written into the word through the simulator's control
// port; the time from sending that command to the notification carrying that value is one
// sample. Prints count, p50, p90, p99 and max in ms against the bound S + P + scan period + 20 ms
// (the scan period is the DA group's update rate, which is S), where the time goes by the
// notification's source and server timestamps, and the summary as one JSON line.
//
//   QUORVEL35D=... QUORVEL35_PLCSIM=... QUORVEL35_PLANT=/abs/examples/plant.txt QUORVEL35_UA_DIR=/abs/ua \
//   node ua/bench/latency.mjs [samplingMs publishingMs count]
//
// A figure, not a test: it exits 0 whatever the latencies, and 1 when the run failed or a change
// never reached the client.
// Everything listens on 127.0.0.1; every process started here is stopped by its id at the end.
import fs from "node:fs";
import { performance } from "node:perf_hooks";
import { Daemon, opcua, openSession, Plant } from "../../tests/ua/harness.mjs";

const [samplingMs = 100, publishingMs = 100, count = 300] = process.argv.slice(2).map(Number);
if (![samplingMs, publishingMs, count].every((n) => Number.isInteger(n) && n > 0)) {
    console.error("usage: latency.mjs [samplingMs publishingMs count], positive integers");
    process.exit(2);
}
const ITEM = "PumpStation.Heartbeat";
const WRITE = (value) => `set 0x02 100 ${value}`; // the Heartbeat's word: memory type 0x02, address 100
const FIRST_VALUE = 1;
const scanMs = samplingMs; // the endpoint scans an item at its DA group's rate, the sampling interval
const boundMs = samplingMs + publishingMs + scanMs + 20;
// A change that has not arrived after this long is counted as missed, and the run goes on.
const MISSED_AFTER_MS = Math.max(5000, 10 * boundMs);
const { AttributeIds, TimestampsToReturn } = opcua;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** The value at fraction `q` of sorted `values` (nearest rank). */
function percentile(sorted, q) {
    return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
}

/** Notifications of the monitored item, each with the moment it reached this process. */
class Arrivals {
    constructor(monitoredItem) {
        this.waiting = null; // { value, resolve }
        this.last = null; // the latest notification, for a value that came before anyone waited for it
        monitoredItem.on("changed", (dataValue) => {
            const arrived = performance.now();
            this.last = { value: dataValue.value.value, arrived, arrivedWall: Date.now(),
                source: dataValue.sourceTimestamp?.getTime(), server: dataValue.serverTimestamp?.getTime() };
            if (this.waiting && dataValue.value.value === this.waiting.value) {
                const { resolve } = this.waiting;
                this.waiting = null;
                resolve(this.last);
            }
        });
    }

    /** The arrival of `value`, or null after `limitMs`. */
    next(value, limitMs) {
        if (this.last?.value === value) return Promise.resolve(this.last);
        return new Promise((resolve) => {
            const timer = setTimeout(() => {
                this.waiting = null;
                resolve(null);
            }, limitMs);
            this.waiting = { value, resolve: (arrival) => { clearTimeout(timer); resolve(arrival); } };
        });
    }
}

const format = (ms) => ms.toFixed(1);

// The client stack can throw from a socket callback, past every finally below: whatever is still
// running then is stopped by its id on the way out, and the plant's folder removed.
let plant;
let daemon;
process.on("exit", () => {
    const children = [daemon, ...Object.values(plant?.simulators ?? {})].filter(Boolean).map((p) => p.process);
    for (const child of children) {
        if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    }
    if (plant) fs.rmSync(plant.directory, { recursive: true, force: true });
});

let failed = false;
try {
    plant = await Plant.start({ PumpStation: [WRITE(FIRST_VALUE)] });
    daemon = await Daemon.start(plant);
    const session = await openSession(daemon.url);
    try {
        const subscription = await session.session.createSubscription2({
            requestedPublishingInterval: publishingMs, requestedLifetimeCount: 600,
            requestedMaxKeepAliveCount: 20, maxNotificationsPerPublish: 0, publishingEnabled: true,
        });
        const monitoredItem = await subscription.monitor({ nodeId: session.node(ITEM), attributeId: AttributeIds.Value },
            { samplingInterval: samplingMs, queueSize: 10, discardOldest: true }, TimestampsToReturn.Both);
        const arrivals = new Arrivals(monitoredItem);
        const revisedSampling = monitoredItem.monitoringParameters.samplingInterval;
        const revisedPublishing = subscription.publishingInterval;
        console.log(`${ITEM}: sampling ${samplingMs} ms (revised ${revisedSampling}), publishing ${publishingMs} ms ` +
            `(revised ${revisedPublishing}), ${count} changes`);
        // The first value, after the PLC connection is up: from then on every change is the scan's alone.
        if (!await arrivals.next(FIRST_VALUE, 90000)) throw new Error(`no first value of ${ITEM}`);

        const latencies = [];
        // Where the time goes, from the notification's timestamps (same clock, ms resolution): command
        // sent to the source timestamp (the scan), source to server timestamp (the endpoint taking the
        // value), server timestamp to arrival (sampling, publishing and the way to the client).
        const toSource = [];
        const sourceToServer = [];
        const serverToArrival = [];
        const commandMs = []; // command sent to the simulator's "ok"
        let missed = 0;
        for (let k = 1; k <= count; ++k) {
            // Consecutive values always differ, so each notification belongs to one change.
            const value = (FIRST_VALUE + k) % 65536;
            // Notifications come just after a publish, so a random pause over one period of the slower
            // cycle puts the next change at any phase of it, and spans a whole period of the faster one.
            await sleep(Math.random() * Math.max(samplingMs, publishingMs));
            const arrival = arrivals.next(value, MISSED_AFTER_MS);
            const sentWall = Date.now();
            const sent = performance.now();
            await plant.simulators.PumpStation.control(WRITE(value));
            commandMs.push(performance.now() - sent);
            const result = await arrival;
            if (!result) {
                ++missed;
                continue;
            }
            latencies.push(result.arrived - sent);
            if (result.source !== undefined) toSource.push(result.source - sentWall);
            if (result.source !== undefined && result.server !== undefined) sourceToServer.push(result.server - result.source);
            if (result.server !== undefined) serverToArrival.push(result.arrivedWall - result.server);
        }
        await subscription.terminate();
        if (!latencies.length) throw new Error(`none of the ${count} changes arrived`);

        latencies.sort((a, b) => a - b);
        for (const part of [toSource, sourceToServer, serverToArrival]) part.sort((a, b) => a - b);
        commandMs.sort((a, b) => a - b);
        const summary = {
            bench: "latency", item: ITEM, samplingMs, publishingMs, scanMs, count: latencies.length, missed,
            p50: percentile(latencies, 0.5), p90: percentile(latencies, 0.9), p99: percentile(latencies, 0.99),
            max: latencies[latencies.length - 1], min: latencies[0], boundMs,
        };
        summary.withinBound = summary.p99 <= boundMs;
        console.log(`PLC change to UA notification: count ${summary.count}${missed ? ` (${missed} missed)` : ""}, ` +
            `p50 ${format(summary.p50)} ms, p90 ${format(summary.p90)} ms, p99 ${format(summary.p99)} ms, ` +
            `max ${format(summary.max)} ms (min ${format(summary.min)} ms)`);
        console.log(`bound S + P + scan + 20 = ${samplingMs} + ${publishingMs} + ${scanMs} + 20 = ${boundMs} ms ` +
            `(the scan period is the DA group's update rate, the sampling interval S): ` +
            `p99 ${summary.withinBound ? "within" : "ABOVE"} it`);
        const parts = [["sent to source timestamp", toSource], ["source to server timestamp", sourceToServer],
            ["server timestamp to arrival", serverToArrival]].filter(([, part]) => part.length);
        console.log(`  ${parts.map(([name, part]) => `${name} p50 ${percentile(part, 0.5)}/p99 ${percentile(part, 0.99)} ms`)
            .join(", ")}; control command round trip p50 ${format(percentile(commandMs, 0.5))} ms`);
        for (const key of ["p50", "p90", "p99", "max", "min"]) summary[key] = Number(format(summary[key]));
        console.log(JSON.stringify(summary));
        // A lost change is a fault of the path measured, not a sample to leave out of the figures.
        if (missed > 0) {
            console.log(`FAIL: ${missed} of ${count} changes never reached the client`);
            failed = true;
        }
    } finally {
        await session.close().catch(() => {});
    }
} catch (err) {
    failed = true;
    console.error(`latency: ${err.stack ?? err}`);
} finally {
    await daemon?.stop().catch(() => {});
    await plant?.stop().catch(() => {});
}
process.exit(failed ? 1 : 0);
