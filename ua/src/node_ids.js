// The endpoint's numeric NodeIds in its namespace, every one handed out here. Items have string
// NodeIds (their identifiers), so a numeric one never meets an item; clients keep these across
// restarts and reloads (a configured HMI browses from the folder, subscribes to the notifier),
// so a number once given stays with its node.
export const NODE_IDS = Object.freeze({
    rootFolder: 1,
    statusObject: 2,
    serverState: 3,
    daGroupCount: 4,
    sharedGroupCount: 5,
    configurationProblem: 6,
    alarmsNotifier: 7,
    simpleEventType: 8,
    trackingEventType: 9,
    simpleCategory: 10,
    trackingCategory: 11,
    // The DA status variables (server_status.js), one each from here on.
    firstServerStatus: 100,
});
