// A small line chart of one item's numeric values over the last minutes, drawn on a canvas.
const KEEP_MS = 10 * 60 * 1000;
const MAX_POINTS = 20000;

export class Trend {
    constructor(canvas) {
        this.canvas = canvas;
        this.points = [];
        this.item = null;
    }

    show(item, points = []) {
        this.item = item;
        this.points = points.slice(-MAX_POINTS);
        this.draw();
    }

    add(time, value) {
        if (typeof value === "boolean") value = value ? 1 : 0;
        if (typeof value !== "number" || !Number.isFinite(value)) return;
        this.points.push([time, value]);
        const oldest = Date.now() - KEEP_MS;
        while (this.points.length > MAX_POINTS || (this.points.length && this.points[0][0] < oldest)) this.points.shift();
    }

    draw() {
        const canvas = this.canvas;
        const ratio = window.devicePixelRatio || 1;
        const width = canvas.clientWidth || canvas.width;
        const height = canvas.clientHeight || canvas.height;
        canvas.width = width * ratio;
        canvas.height = height * ratio;
        const g = canvas.getContext("2d");
        g.setTransform(ratio, 0, 0, ratio, 0, 0);
        g.clearRect(0, 0, width, height);
        g.font = "11px sans-serif";
        g.fillStyle = "#6b7480";
        if (!this.item || this.points.length === 0) {
            g.fillText(this.item ? "waiting for numeric values…" : "no item chosen", 10, 20);
            return;
        }
        const left = 60, right = width - 10, top = 10, bottom = height - 20;
        const now = Date.now();
        const from = now - Math.min(KEEP_MS, Math.max(60000, now - this.points[0][0]));
        let low = Infinity, high = -Infinity;
        for (const [, v] of this.points) { low = Math.min(low, v); high = Math.max(high, v); }
        if (low === high) { low -= 1; high += 1; }
        const x = (t) => left + ((t - from) / (now - from)) * (right - left);
        const y = (v) => bottom - ((v - low) / (high - low)) * (bottom - top);
        g.strokeStyle = "#e3e6ea";
        g.beginPath();
        for (let k = 0; k <= 4; ++k) {
            const v = low + ((high - low) * k) / 4;
            g.moveTo(left, y(v)); g.lineTo(right, y(v));
            g.fillText(Number(v.toPrecision(5)).toString(), 4, y(v) + 4);
        }
        g.stroke();
        g.fillText(new Date(from).toLocaleTimeString(), left, height - 4);
        g.fillText(new Date(now).toLocaleTimeString(), right - 60, height - 4);
        g.strokeStyle = "#1565c0";
        g.lineWidth = 1.5;
        g.beginPath();
        // A step line: a value holds until the next change.
        let previous = null;
        for (const [t, v] of this.points) {
            if (t < from) { previous = v; continue; }
            if (previous === null) g.moveTo(x(t), y(v));
            else g.lineTo(x(t), y(previous)), g.lineTo(x(t), y(v));
            previous = v;
        }
        if (previous !== null) g.lineTo(right, y(previous));
        g.stroke();
    }
}
