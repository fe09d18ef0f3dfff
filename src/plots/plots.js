// The bench's plots, on uPlot: the live page and the analyser's report both draw with these.
"use strict";
(function (global) {
  const palette = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b", "#e377c2"];

  function channelSeries(channels, unit) {
    return channels.map((c) => ({
      label: "ch" + c,
      stroke: palette[c % palette.length],
      width: 1,
      spanGaps: true, // a live spectrum's channels keep their peaks at bins of their own
      points: { show: false },
      value: (u, v) => (v == null ? "-" : v.toFixed(unit === "dB" ? 1 : 5) + " " + unit),
    }));
  }

  // Vertical markers: marks() returns [{hz (or x, in the x axis's units), label, color, dash}] at
  // draw time.
  function markerPlugin(marks) {
    return {
      hooks: {
        draw: [
          (u) => {
            const ctx = u.ctx;
            const list = marks() || [];
            ctx.save();
            ctx.font = 10 * devicePixelRatio + "px sans-serif";
            ctx.textAlign = "left";
            ctx.textBaseline = "alphabetic";
            for (const m of list) {
              const x = Math.round(u.valToPos(m.x != null ? m.x : m.hz, "x", true));
              if (x < u.bbox.left || x > u.bbox.left + u.bbox.width) continue;
              ctx.strokeStyle = m.color;
              ctx.fillStyle = m.color;
              ctx.lineWidth = devicePixelRatio;
              ctx.setLineDash(m.dash ? [4 * devicePixelRatio, 3 * devicePixelRatio] : []);
              ctx.beginPath();
              ctx.moveTo(x, u.bbox.top);
              ctx.lineTo(x, u.bbox.top + u.bbox.height);
              ctx.stroke();
              ctx.fillText(m.label, x + 2 * devicePixelRatio, u.bbox.top + 10 * devicePixelRatio + (m.row || 0) * 11 * devicePixelRatio);
            }
            ctx.restore();
          },
        ],
      },
    };
  }

  // Horizontal lines: levels() returns [{db, label, color}] (the report's noise floor, the
  // scope's trigger level), `db` in the plot's y units.
  function levelPlugin(levels) {
    return {
      hooks: {
        draw: [
          (u) => {
            const ctx = u.ctx;
            ctx.save();
            ctx.font = 10 * devicePixelRatio + "px sans-serif";
            ctx.textAlign = "left";
            ctx.textBaseline = "alphabetic";
            for (const l of levels() || []) {
              const y = Math.round(u.valToPos(l.db, "y", true));
              ctx.strokeStyle = l.color;
              ctx.fillStyle = l.color;
              ctx.setLineDash([6 * devicePixelRatio, 4 * devicePixelRatio]);
              ctx.beginPath();
              ctx.moveTo(u.bbox.left, y);
              ctx.lineTo(u.bbox.left + u.bbox.width, y);
              ctx.stroke();
              // The label on a white ground: it stays readable over a noisy trace.
              const x = u.bbox.left + 4 * devicePixelRatio;
              const w = ctx.measureText(l.label).width;
              ctx.setLineDash([]);
              ctx.fillStyle = "rgba(255,255,255,0.85)";
              ctx.fillRect(x - 2 * devicePixelRatio, y - 14 * devicePixelRatio, w + 4 * devicePixelRatio, 12 * devicePixelRatio);
              ctx.fillStyle = l.color;
              ctx.fillText(l.label, x, y - 4 * devicePixelRatio);
            }
            ctx.restore();
          },
        ],
      },
    };
  }

  // Ticks of a logarithmic frequency axis: 1, 2 and 5 of each decade over a wide range, evenly
  // spaced round values over a narrow one (a zoom of a few hertz would otherwise have none).
  function logTicks(min, max) {
    const out = [];
    if (max / min >= 20) {
      for (let d = Math.pow(10, Math.floor(Math.log10(min))); d <= max; d *= 10) {
        for (const m of [1, 2, 5]) if (d * m >= min && d * m <= max) out.push(d * m);
      }
      return out;
    }
    const rough = (max - min) / 8;
    const mag = Math.pow(10, Math.floor(Math.log10(rough)));
    const step = [1, 2, 5, 10].map((m) => m * mag).find((s) => s >= rough);
    for (let v = Math.ceil(min / step) * step; v <= max; v += step) out.push(+v.toPrecision(12));
    return out;
  }

  // A spectrum: frequency in Hz against dBFS, one series per channel. Drag to zoom, double-click
  // to zoom out; the cursor reads each trace. `log`: a logarithmic frequency axis (its data must
  // start above 0 Hz). `onSelect(fromHz, toHz)` takes a drag's range instead of uPlot's own zoom,
  // `onCursor(hz or null)` follows the cursor, `legend: false` leaves the values to the caller.
  function spectrum(el, o) {
    const hz = (v) => (v >= 1000 ? +(v / 1000).toPrecision(6) + "k" : String(+v.toPrecision(6)));
    const hooks = {};
    if (o.onSelect) {
      hooks.setSelect = [
        (u) => {
          if (u.select.width < 2) return;
          const from = u.posToVal(u.select.left, "x");
          const to = u.posToVal(u.select.left + u.select.width, "x");
          u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
          o.onSelect(from, to);
        },
      ];
    }
    if (o.onCursor) {
      hooks.setCursor = [(u) => o.onCursor(u.cursor.left == null || u.cursor.left < 0 ? null : u.posToVal(u.cursor.left, "x"))];
    }
    const opts = {
      title: o.title,
      width: o.width || 900,
      height: o.height || 320,
      scales: {
        // A log scale of its own would widen the range to whole decades: the range is the caller's.
        x: o.log ? { time: false, distr: 3, log: 10, range: (u, min, max) => [min, max] } : { time: false },
        y: { auto: false, range: o.yRange || [-200, 0] },
      },
      axes: [
        Object.assign(
          { label: "Hz", values: (u, vals) => vals.map((v) => (v == null ? "" : hz(v))) },
          // (uPlot's own filter for a log axis would label only some of these ticks)
          o.log ? { splits: (u, i, min, max) => logTicks(min, max), filter: (u, splits) => splits } : {}
        ),
        { label: o.yLabel || "level (dBFS)", size: 60 },
      ],
      legend: { live: o.legend !== false },
      cursor: { drag: { x: true, y: false, setScale: !o.onSelect } },
      series: [{ label: "Hz", value: (u, v) => (v == null ? "-" : v.toFixed(1) + " Hz") }].concat(
        channelSeries(o.channels, "dB")
      ),
      hooks: hooks,
      plugins: [markerPlugin(o.marks || (() => [])), levelPlugin(o.levels || (() => []))],
    };
    return new uPlot(opts, o.data || [[], ...o.channels.map(() => [])], el);
  }

  // A scope trace: time in ms against full-scale units; o.levels() as the spectrum's, and
  // o.marks() vertical lines at times in ms (the trigger's instant).
  function scope(el, o) {
    const opts = {
      plugins: [markerPlugin(o.marks || (() => [])), levelPlugin(o.levels || (() => []))],
      title: o.title,
      width: o.width || 900,
      height: o.height || 260,
      scales: { x: { time: false }, y: { auto: false, range: [-1, 1] } },
      axes: [{ label: "ms" }, { label: o.yLabel || "full scale", size: 60 }],
      cursor: { drag: { x: true, y: false } },
      series: [{ label: "ms", value: (u, v) => (v == null ? "-" : v.toFixed(3) + " ms") }].concat(
        channelSeries(o.channels, "FS")
      ),
    };
    // Traces drawn each on its own scale: the cursor reads them back in full-scale units.
    if (o.value) opts.series.slice(1).forEach((s, i) => (s.value = o.value(o.channels[i])));
    return new uPlot(opts, o.data || [[], ...o.channels.map(() => [])], el);
  }

  // Markers of a channel's fundamental and harmonics from the analyser's JSON figures.
  function toneMarks(figure, row) {
    if (!figure || !figure.tone || figure.fundamental_hz == null) return [];
    const color = palette[figure.channel % palette.length];
    const marks = [{ hz: figure.fundamental_hz, label: "F" + figure.channel, color: color, row: row }];
    for (const h of figure.harmonics || []) {
      if (h.dbc != null) marks.push({ hz: h.hz, label: "H" + h.order, color: color, dash: true, row: row });
    }
    return marks;
  }

  global.AdcPlots = { palette, spectrum, scope, toneMarks };
})(window);
