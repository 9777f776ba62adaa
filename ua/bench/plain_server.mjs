// node-opcua alone, as the yardstick for quorvel35d: ITEMS Double variables in folders of 100, every one
// given a new value from JavaScript every RATE ms, with the stack set up as the endpoint sets it
// (security None, anonymous, the same notifications-per-publish ceiling). Nothing behind it: its
// CPU and RSS are what the stack costs to serve that many changing variables.
//
//   node ua/bench/plain_server.mjs PORT ITEMS RATE_MS STATE_DIRECTORY
//
// Prints "plain server listening on 127.0.0.1:PORT" when ready; stops on SIGTERM.
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [port, items, rateMs] = process.argv.slice(2, 5).map(Number);
const stateDirectory = process.argv[5];
const uaRequire = createRequire(path.join(process.env.QUORVEL35_UA_DIR, "package.json"));
const server_ = await import(pathToFileURL(uaRequire.resolve("node-opcua-server")).href);
const certificates = await import(pathToFileURL(uaRequire.resolve("node-opcua-certificate-manager")).href);
const client = await import(pathToFileURL(uaRequire.resolve("node-opcua-client")).href);
const { OPCUAServer, Subscription } = server_;
const { MessageSecurityMode, SecurityPolicy, DataType, Variant, NodeId } = client;

const pkiFolder = path.join(stateDirectory, "pki");
fs.mkdirSync(pkiFolder, { recursive: true, mode: 0o700 });
const serverCertificateManager = new certificates.OPCUACertificateManager({
    rootFolder: pkiFolder, automaticallyAcceptUnknownCertificate: false,
});
await serverCertificateManager.initialize();
Subscription.maxNotificationPerPublishHighLimit = 100000;
const server = new OPCUAServer({
    port, host: "127.0.0.1", resourcePath: "", serverCertificateManager,
    securityModes: [MessageSecurityMode.None], securityPolicies: [SecurityPolicy.None],
    allowAnonymous: true, serverCapabilities: { maxSessions: 100 }, disableDiscovery: true,
});
await server.initialize();
const namespace = server.engine.addressSpace.registerNamespace("urn:tervane:quorvel35");
const folder = namespace.addFolder(server.engine.addressSpace.rootFolder.objects, {
    // The endpoint's folder id, so that the benchmarks browse both servers alike (browse.mjs).
    browseName: "Plain", nodeId: new NodeId(NodeId.NodeIdType.NUMERIC, 1, namespace.index),
});
// In folders of at most 100 variables, as the generated plants hold their items: a browse answers
// a folder's references at once, where a folder of 100 000 would be cut short.
const VARIABLES_PER_FOLDER = 100;
const variables = [];
let unit = null;
for (let k = 0; k < items; ++k) {
    if (k % VARIABLES_PER_FOLDER === 0) unit = namespace.addFolder(folder, { browseName: `Unit${k / VARIABLES_PER_FOLDER}` });
    variables.push(namespace.addVariable({
        componentOf: unit, browseName: `V${k}`, dataType: "Double",
        nodeId: new NodeId(NodeId.NodeIdType.STRING, `Plain.V${k}`, namespace.index),
    }));
}
// Every variable changes at every tick, as AlwaysForceUpdate makes every scan a change upstream.
let tick = 0;
const timer = setInterval(() => {
    ++tick;
    for (let k = 0; k < variables.length; ++k) {
        variables[k].setValueFromSource(new Variant({ dataType: DataType.Double, value: tick + k }));
    }
}, rateMs);
await server.start();
console.log(`plain server listening on 127.0.0.1:${port}`);
process.on("SIGTERM", async () => {
    clearInterval(timer);
    await server.shutdown(0);
    process.exit(0);
});
