// What the benchmarks subscribe: the leaves of the endpoint's tree, found by browsing as any
// UA client would.
import { opcua } from "../../tests/ua/harness.mjs";

/** Every leaf below the Quorvel35 folder, breadth first, up to `wanted`. */
export async function leaves(session, wanted) {
    const root = await session.session.browse(`ns=${session.ns};i=1`);
    const found = [];
    const top = root.references.filter((r) => r.browseName.name !== "EndpointStatus");
    for (const r of top) if (r.nodeClass === opcua.NodeClass.Variable) found.push(r.nodeId);
    let branches = top.filter((r) => r.nodeClass !== opcua.NodeClass.Variable).map((r) => r.nodeId);
    while (branches.length && found.length < wanted) {
        const results = await session.session.browse(branches);
        branches = [];
        for (const result of results) {
            // A node of more references than the server answers at once leaves a continuation point.
            for (let part = result; ;) {
                for (const reference of part.references ?? []) {
                    if (reference.nodeClass === opcua.NodeClass.Variable) found.push(reference.nodeId);
                    else branches.push(reference.nodeId);
                }
                if (!part.continuationPoint || part.continuationPoint.length === 0) break;
                part = await session.session.browseNext(part.continuationPoint, false);
            }
        }
    }
    return found.slice(0, wanted);
}
