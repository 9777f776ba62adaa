// PLCs going bad and coming back, as the endpoint can tell it: from the qualities of the items
// it is fed, per device (the first part of an item identifier, the device's branch in the tree).
// A device is bad when every item of it reported lately is bad, and good again at its first
// good item. The service core will report link states itself one day; it feeds the same log.
const MAX_DEVICES = 10000;
// The qualities that tell of the link: an item with a configuration error is bad for ever and
// says nothing about its PLC.
const LINK_FAILURES = new Set(["BadCommunicationError", "BadNotConnected", "BadDeviceFailure"]);

function deviceOf(itemId) {
    const dot = itemId.indexOf(".");
    return dot < 0 ? itemId : itemId.slice(0, dot);
}

export class PlcHealth {
    constructor(serviceLog) {
        this.serviceLog = serviceLog;
        this.devices = new Map(); // device -> { bad: boolean, reason }
        this.badDevices = 0; // of those, the ones bad now
    }

    /** One value of an item came with `statusCode`. */
    observe(itemId, statusCode) {
        if (!this.serviceLog) return;
        // Every change passes here: a good value while no PLC is bad tells nothing (a device not
        // seen yet is taken as good when it first goes bad), so it costs no string work.
        if (this.badDevices === 0 && statusCode.isGood?.()) return;
        const device = deviceOf(itemId);
        // The name carries the limit bits after a "#".
        const name = statusCode.name.split("#")[0];
        const bad = LINK_FAILURES.has(name);
        if (!bad && !statusCode.isGood?.()) return;
        let state = this.devices.get(device);
        if (!state) {
            if (!bad) {
                if (this.devices.size < MAX_DEVICES) this.devices.set(device, { bad: false, reason: "" });
                return;
            }
            state = { bad: false, reason: "" };
            if (this.devices.size < MAX_DEVICES) this.devices.set(device, state);
        }
        if (bad === state.bad) return;
        state.bad = bad;
        if (this.devices.get(device) === state) this.badDevices += bad ? 1 : -1;
        state.reason = bad ? name : "";
        this.report(device, bad ? `PLC ${device} went bad: ${name} (item ${itemId})` : `PLC ${device} is back: good values`);
    }

    /** A link state from whoever knows it (device name, address, reason). */
    report(device, text) {
        this.serviceLog.event("PLC", device, text);
    }

    /** After a reload the devices are judged afresh. */
    clear() {
        this.devices.clear();
        this.badDevices = 0;
    }
}
