// What the benchmarks subscribe: the leaves of the endpoint's tree, found by browsing as any
// UA client would.
import { opcua } from "../../tests/ua/harness.mjs";

/** Every leaf below the Quorvel35 folder, breadth first, up to `wanted`. */
export async function leaves(session, wanted) {
    const root = await session.session.browse(`ns=${session.ns};i=1`);
    const found = [];
    let branches = root.references.filter((r) => r.browseName.name !== "EndpointStatus").map((r) => r.nodeId);
    while (branches.length && found.length < wanted) {
        const results = await session.session.browse(branches);
        branches = [];
        for (const result of results) {
            for (const reference of result.references) {
                if (reference.nodeClass === opcua.NodeClass.Variable) found.push(reference.nodeId);
                else branches.push(reference.nodeId);
            }
        }
    }
    return found.slice(0, wanted);
}
