// A small OPC UA client of quorvel35d, as the demo runs it: browses a few lines of the tree,
// shows the server status, reads a live value, writes a value as a user and reads it back, and
// prints data changes for a few seconds. With --alarm it does only this: waits up to --for
// seconds for the alarm of an item to go active, prints the events of that item's condition,
// acknowledges it as the user and ends once the acknowledgement's event has come.
//
//   node ua/demo/ua_client.mjs --url opc.tcp://127.0.0.1:4840 [--user NAME] [--for SECONDS]
//        [--browse BRANCH] [--read ITEM] [--write ITEM=VALUE] [--watch ITEM]... | [--alarm ITEM]
//
// The user's password comes from QUORVEL35_UA_PASSWORD, never from the command line, where
// every user of the machine could see it. Exit status: 0 every step succeeded, 1 a step failed,
// 2 usage error.

const NAMESPACE_URI = "urn:tervane:quorvel35";
const ROOT_FOLDER_ID = 1; // the folder object "Quorvel35"
const STATUS_IDS = { state: 3, startTime: 100, version: 104, vendorInfo: 105 };
const STATE_NAMES = ["unknown", "running", "failed", "no configuration", "suspended", "test"];
// Bounds a connection that never answers; the demo's steps take a second or two.
const CONNECT_LIMIT_MS = 30000;

function usage(text) {
    process.stderr.write(`ua_client: ${text}\nusage: ua_client.mjs --url URL [--user NAME] [--for SECONDS] ` +
        "[--browse BRANCH] [--read ITEM] [--write ITEM=VALUE] [--watch ITEM]... | [--alarm ITEM]\n");
    process.exit(2);
}

function parse(argv) {
    const options = {
        url: null,
        user: null,
        seconds: 5,
        browse: "PumpStation.Inputs",
        read: "PumpStation.Inputs.InletPressure",
        write: null,
        watch: [],
        alarm: null,
    };
    for (let k = 0; k < argv.length; ++k) {
        const word = argv[k];
        const value = () => {
            if (k + 1 >= argv.length) usage(`${word} needs a value`);
            return argv[++k];
        };
        switch (word) {
            case "--url": options.url = value(); break;
            case "--user": options.user = value(); break;
            case "--for": {
                const text = value();
                options.seconds = Number(text);
                if (!/^\d+(\.\d+)?$/.test(text) || options.seconds > 3600) usage(`--for: "${text}" is not 0 to 3600 seconds`);
                break;
            }
            case "--browse": options.browse = value(); break;
            case "--read": options.read = value(); break;
            case "--write": {
                const text = value();
                const equals = text.indexOf("=");
                if (equals <= 0) usage(`--write: "${text}" is not ITEM=VALUE`);
                options.write = { itemId: text.slice(0, equals), text: text.slice(equals + 1) };
                break;
            }
            case "--watch": options.watch.push(value()); break;
            case "--alarm": options.alarm = value(); break;
            default: usage(`unknown argument "${word}"`);
        }
    }
    if (!options.url) usage("--url is required");
    if (options.watch.length === 0) options.watch.push(options.read);
    return options;
}

function print(text = "") {
    process.stdout.write(text + "\n");
}

// A scaled value carries the binary fraction's tail (6.5874999999999995): twelve digits say it.
function shown(value) {
    if (value instanceof Date) return value.toISOString();
    if (typeof value === "number" && !Number.isInteger(value)) return String(Number(value.toPrecision(12)));
    return value;
}

function describeValue(dataValue) {
    const variant = dataValue.value;
    const value = shown(variant?.value);
    const type = variant ? DataType[variant.dataType] : "-";
    const time = dataValue.sourceTimestamp ? dataValue.sourceTimestamp.toISOString() : "-";
    return `${value}\t${type}\t${dataValue.statusCode.name}\t${time}`;
}

// A value typed as the variable's DataType, from the command line's text.
function typedValue(dataType, text) {
    switch (dataType) {
        case DataType.Boolean:
            if (!/^(true|false|1|0)$/i.test(text)) throw new Error(`"${text}" is not a Boolean`);
            return /^(true|1)$/i.test(text);
        case DataType.String:
            return text;
        case DataType.Int64:
        case DataType.UInt64:
            return BigInt(text);
        default: {
            const number = Number(text);
            if (text.trim() === "" || !Number.isFinite(number)) throw new Error(`"${text}" is not a number`);
            return number;
        }
    }
}

// One line per child of `nodeId`, at most `limit`: name, kind, DataType of a variable, NodeId.
async function browseLines(session, nodeId, limit) {
    const result = await session.browse({
        nodeId, browseDirection: BrowseDirection.Forward, referenceTypeId: "HierarchicalReferences",
        includeSubtypes: true, resultMask: 0x3f,
    });
    const references = [...result.references].sort((a, b) => a.browseName.name.localeCompare(b.browseName.name))
        .slice(0, limit);
    const variables = references.filter((reference) => reference.nodeClass === NodeClass.Variable);
    const types = variables.length === 0 ? [] : await session.read(variables.map((reference) => ({
        nodeId: reference.nodeId, attributeId: AttributeIds.DataType })));
    for (const reference of references) {
        const index = variables.indexOf(reference);
        const kind = index < 0 ? "folder" : `variable, ${DataType[types[index].value.value?.value] ?? "BaseDataType"}`;
        print(`  ${reference.browseName.name}\t(${kind}, ${reference.nodeId.toString()})`);
    }
    if (result.references.length > limit) print(`  ... ${result.references.length - limit} more`);
}

async function run(options) {
    const client = OPCUAClient.create({
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 2, initialDelay: 200, maxDelay: 1000 },
    });
    const limit = setTimeout(() => {
        process.stderr.write(`ua_client: no answer from ${options.url} within ${CONNECT_LIMIT_MS / 1000} s\n`);
        process.exit(1);
    }, CONNECT_LIMIT_MS);
    await client.connect(options.url);
    let session;
    try {
        const identity = options.user
            ? { type: UserTokenType.UserName, userName: options.user, password: process.env.QUORVEL35_UA_PASSWORD ?? "" }
            : undefined;
        session = await client.createSession(identity);
        clearTimeout(limit);
        return await (options.alarm ? alarm(session, options) : steps(session, options));
    } finally {
        clearTimeout(limit);
        await session?.close().catch(() => {});
        await client.disconnect();
    }
}

async function steps(session, options) {
    let failed = false;
    const ns = (await session.readNamespaceArray()).indexOf(NAMESPACE_URI);
    if (ns < 0) throw new Error(`the server has no namespace ${NAMESPACE_URI}`);
    const item = (itemId) => `ns=${ns};s=${itemId}`;
    print(`Connected to ${options.url} as ${options.user ?? "anonymous"}; the server's items are in ns=${ns}.`);

    print("\nBrowse Objects/Quorvel35 (the server's tree and the endpoint's status):");
    await browseLines(session, `ns=${ns};i=${ROOT_FOLDER_ID}`, 10);
    const branch = options.browse.replaceAll(".", "/");
    print(`Browse Objects/Quorvel35/${branch}:`);
    await browseLines(session, item(options.browse), 8);

    const status = await session.read(Object.values(STATUS_IDS).map((id) => ({
        nodeId: `ns=${ns};i=${id}`, attributeId: AttributeIds.Value })));
    const [state, started, version, vendor] = status.map((one) => one.value.value);
    print(`\nServer status (EndpointStatus): ${STATE_NAMES[state] ?? state} (${state}), started ` +
        `${started instanceof Date ? started.toISOString() : "-"}, version ${version}, ${vendor}`);

    print("\nRead (from the device: MaxAge 0), value, type, status, source time:");
    const [live] = await session.read([{ nodeId: item(options.read), attributeId: AttributeIds.Value }], 0);
    print(`  ${options.read}\t${describeValue(live)}`);
    if (!live.statusCode.isGood()) failed = true;

    if (options.write) {
        const { itemId, text } = options.write;
        const [type] = await session.read([{ nodeId: item(itemId), attributeId: AttributeIds.DataType }]);
        if (!type.statusCode.isGood()) {
            print(`\nWrite ${itemId}: ${type.statusCode.name}`);
            return 1;
        }
        const dataType = type.value.value.value;
        const written = await session.write({
            nodeId: item(itemId), attributeId: AttributeIds.Value,
            value: { value: { dataType, value: typedValue(dataType, text) } },
        });
        print(`\nWrite ${itemId} = ${text} (${DataType[dataType]}) as ${options.user ?? "anonymous"}: ${written.name}`);
        if (written !== StatusCodes.Good) failed = true;
        const [back] = await session.read([{ nodeId: item(itemId), attributeId: AttributeIds.Value }], 0);
        print(`Read back: ${itemId}\t${describeValue(back)}`);
        if (!back.statusCode.isGood()) failed = true;
    }

    if (options.seconds > 0) {
        print(`\nData changes for ${options.seconds} s (sampling 250 ms), item, value, type, status, source time:`);
        const subscription = await session.createSubscription2({
            requestedPublishingInterval: 250, requestedLifetimeCount: 100, requestedMaxKeepAliveCount: 10,
            maxNotificationsPerPublish: 0, publishingEnabled: true,
        });
        let changes = 0;
        for (const itemId of options.watch) {
            const monitored = await subscription.monitor({ nodeId: item(itemId), attributeId: AttributeIds.Value },
                { samplingInterval: 250, queueSize: 10, discardOldest: true }, TimestampsToReturn.Both);
            monitored.on("changed", (dataValue) => {
                changes += 1;
                print(`  ${itemId}\t${describeValue(dataValue)}`);
            });
        }
        await new Promise((resolve) => setTimeout(resolve, options.seconds * 1000));
        await subscription.terminate();
        print(`${changes} data changes in ${options.seconds} s`);
        if (changes === 0) failed = true;
    }
    return failed ? 1 : 0;
}

const ALARM_FIELDS = ["EventId", "ConditionId", "SourceName", "Time", "Severity", "Message", "ConditionName",
    "ActiveState", "AckedState"];

// The alarm of `options.alarm`: its condition's events from the Server object, one line each;
// the first active and unacknowledged one is acknowledged as the user. Succeeds once the
// acknowledged state has come back from the server.
async function alarm(session, options) {
    const subscription = await session.createSubscription2({
        requestedPublishingInterval: 100, requestedLifetimeCount: 100, requestedMaxKeepAliveCount: 10,
        maxNotificationsPerPublish: 0, publishingEnabled: true,
    });
    const monitored = await subscription.monitor({ nodeId: "i=2253", attributeId: AttributeIds.EventNotifier },
        { queueSize: 100, filter: constructEventFilter(ALARM_FIELDS) }, TimestampsToReturn.Both);
    print(`Waiting up to ${options.seconds} s for the alarm of ${options.alarm} (time, source, condition, ` +
        "active, acknowledged, severity, message):");
    const acknowledged = await new Promise((resolve) => {
        let acknowledging = false;
        const timer = setTimeout(() => resolve(false), options.seconds * 1000);
        const end = (result) => {
            clearTimeout(timer);
            resolve(result);
        };
        monitored.on("changed", (values) => {
            const event = Object.fromEntries(ALARM_FIELDS.map((name, k) => [name, values[k].value]));
            if (event.SourceName !== options.alarm) return;
            const active = event.ActiveState?.text;
            const acked = event.AckedState?.text;
            print(`  ${event.Time instanceof Date ? event.Time.toISOString() : "-"}\t${event.SourceName}\t` +
                `${event.ConditionName}\t${active}\t${acked}\t${event.Severity}\t"${event.Message?.text ?? ""}"`);
            if (acknowledging && acked === "Acknowledged") return end(true);
            if (acknowledging || active !== "Active" || acked !== "Unacknowledged") return;
            acknowledging = true;
            session.acknowledgeCondition(event.ConditionId, event.EventId, "checked on site").then((status) => {
                print(`Acknowledge (comment "checked on site") as ${options.user ?? "anonymous"}: ${status.name}`);
                if (!status.isGood()) end(false);
            }, (err) => {
                print(`Acknowledge: ${err.message}`);
                end(false);
            });
        });
    });
    await subscription.terminate();
    if (!acknowledged) print(`No acknowledged alarm of ${options.alarm} within ${options.seconds} s`);
    return acknowledged ? 0 : 1;
}

const options = parse(process.argv.slice(2));
// The stack loads in seconds: a usage error is told before that.
const {
    AttributeIds, BrowseDirection, constructEventFilter, DataType, NodeClass, OPCUAClient, StatusCodes, TimestampsToReturn,
    UserTokenType,
} = await import("node-opcua-client");
run(options).then((status) => process.exit(status), (err) => {
    process.stderr.write(`ua_client: ${err.message}\n`);
    process.exit(1);
});
