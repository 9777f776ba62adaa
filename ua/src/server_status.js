// The DA server object's status (its GetStatus) as variables of the endpoint's status object:
// what a DA client's status call shows, for UA clients.
import { DataType, NodeId, Variant } from "node-opcua-client";
import { NODE_IDS } from "./node_ids.js";

const FIRST_ID = NODE_IDS.firstServerStatus;

/**
 * Adds the variables to `status` (the EndpointStatus object). `read()` gives the addon's
 * status() result, or null while no server runs.
 */
export function addServerStatusNodes(namespace, status, read) {
    const ns = namespace.index;
    // A read request of several of these variables asks the server once: every get within one
    // turn of the event loop shares one GetStatus answer.
    let snapshot = null;
    let held = false;
    const current = () => {
        if (!held) {
            // Let go first: a read that throws must not leave a stale answer held for good.
            held = true;
            snapshot = null;
            setImmediate(() => {
                held = false;
                snapshot = null;
            });
            snapshot = read();
        }
        return snapshot;
    };
    const time = (milliseconds) => (milliseconds ? new Date(milliseconds) : null);
    const fields = [
        ["StartTime", DataType.DateTime, (s) => time(s.startTime)],
        ["CurrentTime", DataType.DateTime, (s) => time(s.currentTime)],
        ["LastUpdateTime", DataType.DateTime, (s) => time(s.lastUpdateTime)],
        ["BandWidth", DataType.UInt32, (s) => s.bandWidth],
        ["Version", DataType.String, (s) => s.version],
        ["VendorInfo", DataType.String, (s) => s.vendorInfo],
    ];
    fields.forEach(([name, dataType, pick], k) => {
        namespace.addVariable({
            componentOf: status,
            browseName: { name, namespaceIndex: ns },
            nodeId: new NodeId(NodeId.NodeIdType.NUMERIC, FIRST_ID + k, ns),
            dataType,
            minimumSamplingInterval: 1000,
            value: {
                get: () => {
                    const s = current();
                    // No server (between a reload's stop and start) or a failed GetStatus: an
                    // empty value rather than a made-up one.
                    const value = s && !(s.error >>> 0 >= 0x80000000) ? pick(s) : null;
                    return new Variant({ dataType, value });
                },
            },
        });
    });
}
