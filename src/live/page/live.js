// The live bench's page: everything it shows comes from the program's API (api/status,
// api/events, api/view, api/record).
"use strict";
(function () {
  // Beyond loopback the program prints the page's URL with #token=…: the fragment never leaves
  // the browser, and the page sends the token in a header (in the URL only where no header can
  // be set: the event stream and the figures link).
  const token =
    new URLSearchParams(location.hash.slice(1)).get("token") || new URLSearchParams(location.search).get("token");
  const api = (path) => "api/" + path;
  const withToken = (url) => url + (token ? "?token=" + encodeURIComponent(token) : "");
  const tokenHeader = token ? { "X-Adcboard-Token": token } : {};
  const get = (path) => fetch(api(path), { headers: tokenHeader });
  const $ = (id) => document.getElementById(id);

  let channels = 0;
  let rate = 0;
  let shown = [];
  let scopePlot = null;
  let scopeSettings = null; // the settings the latest scope was made with
  let lastScope = null;
  let spectrumPlot = null;
  let latestFigures = null;
  let eventTimes = [];
  let lossesShown = 0;
  // Each channel's vertical scale on the scope: this page's own choice, not a shared setting.
  // "auto" fits the trace's peak; a number is a fixed full scale of the plot in dBFS.
  let scopeScale = [];
  let scopeFullScale = []; // the plot's ±full scale of each channel now, in FS
  let autoScaled = []; // whether scopeFullScale is the automatic scale's
  // What the page knows of the stream: updates coming and samples in them ("live"), updates
  // with no new samples ("stalled"), no updates ("disconnected"). All but live dim the views.
  let connected = false;
  let disconnectedOnce = false;
  let refused = ""; // why the server refused the event stream, while it does
  let lastUpdateAt = 0;
  let quietMs = 0;
  const stallMs = 500; // the module sends every few tens of ms, the page updates every 100
  const silentMs = 1500;

  function fmt(v, digits) {
    return v == null ? "n/a" : v.toFixed(digits === undefined ? 2 : digits);
  }

  async function post(path, body) {
    const res = await fetch(api(path), {
      method: "POST",
      headers: { "Content-Type": "application/json", ...tokenHeader },
      body: JSON.stringify(body),
    });
    let json = null;
    try {
      json = await res.json();
    } catch (e) {
      json = { error: "HTTP " + res.status };
    }
    return { ok: res.ok, status: res.status, json };
  }

  function plotWidth() {
    // As wide as the window allows (a phone's too), at most 1400 px.
    return Math.max(280, Math.min(document.body.clientWidth - 40, 1400));
  }

  function buildChannelControls() {
    const toggles = $("channelToggles");
    const trigger = $("trigger");
    const meters = $("meters");
    toggles.textContent = "";
    trigger.textContent = "";
    $("scopeScales").textContent = "";
    meters.textContent = "";
    const free = document.createElement("option");
    free.value = "free";
    free.textContent = "free-running";
    trigger.appendChild(free);
    for (let c = 0; c < channels; c++) {
      const label = document.createElement("label");
      const box = document.createElement("input");
      box.type = "checkbox";
      box.checked = true;
      box.id = "show" + c;
      box.addEventListener("change", () => {
        shown[c] = box.checked;
        scopePlot.setSeries(c + 1, { show: box.checked });
        spectrumPlot.setSeries(c + 1, { show: box.checked });
        $("meter" + c).hidden = !box.checked;
        renderFigures();
        renderReadout();
      });
      const swatch = document.createElement("span");
      swatch.className = "swatch";
      swatch.style.background = AdcPlots.palette[c % AdcPlots.palette.length];
      label.append(box, swatch, "ch" + c + " ");
      toggles.appendChild(label);

      const opt = document.createElement("option");
      opt.value = String(c);
      opt.textContent = "ch" + c;
      trigger.appendChild(opt);

      const scale = document.createElement("label");
      const pick = document.createElement("select");
      pick.id = "scale" + c;
      for (const v of ["auto", 0, -10, -20, -30, -40, -50, -60, -70, -80, -90, -100, -110, -120]) {
        const o = document.createElement("option");
        o.value = String(v);
        o.textContent = v === "auto" ? "auto" : "±" + v + " dBFS";
        pick.appendChild(o);
      }
      pick.addEventListener("change", () => (scopeScale[c] = pick.value === "auto" ? "auto" : Number(pick.value)));
      const now = document.createElement("span");
      now.id = "scaleNow" + c;
      now.className = "note";
      scale.append("ch" + c + " ", pick, " ", now);
      $("scopeScales").appendChild(scale);

      const m = document.createElement("div");
      m.className = "meter";
      m.id = "meter" + c;
      m.innerHTML =
        '<div><span class="swatch" style="background:' + AdcPlots.palette[c % 8] + '"></span>ch' + c +
        ' <span class="clip" title="a sample reached full scale; click to reset">CLIP</span></div><div class="bar"><div class="rms"></div><div class="peak"></div></div>' +
        '<div class="values">RMS - / peak - dBFS</div>';
      meters.appendChild(m);
      // The lamp stays lit once a sample has reached full scale, until it is clicked.
      m.querySelector(".clip").addEventListener("click", (e) => e.target.classList.remove("on"));
    }
    shown = Array.from({ length: channels }, () => true);
    scopeScale = Array.from({ length: channels }, () => "auto");
    scopeFullScale = Array.from({ length: channels }, () => 1);
    autoScaled = Array.from({ length: channels }, () => false);
    const list = Array.from({ length: channels }, (_, c) => c);
    $("scope").textContent = "";
    scopePlot = AdcPlots.scope($("scope"), {
      channels: list,
      width: plotWidth(),
      yLabel: "each channel's scale",
      value: (c) => (u, v) => (v == null ? "-" : (v * scopeFullScale[c]).toExponential(3) + " FS"),
      // The trigger: its level on the trigger channel's scale, and its instant (0 ms).
      levels: () => {
        const v = scopeSettings;
        const c = v ? v.trigger_channel : null;
        if (c == null || !shown[c] || !lastScope || !lastScope.triggered) return [];
        const y = v.trigger_level / scopeFullScale[c];
        if (Math.abs(y) > 1) return [];
        const arrow = v.trigger_slope === "falling" ? "\u2193" : "\u2191";
        return [{ db: y, label: "trigger " + arrow + " " + v.trigger_level + " FS (ch " + c + ")", color: "#888" }];
      },
      marks: () => (lastScope && lastScope.triggered ? [{ x: 0, label: "T", color: "#555", dash: true }] : []),
    });
    buildSpectrumPlot();
  }

  // The spectrum view. The analysis settings are shared by every viewer; what this page shows of
  // the spectrum is its own: its range (asked of the server, which sends every bin of a range
  // of up to 1024 bins), its axis, its peak hold and its freeze.
  const shownSpectrum = {
    latest: null, // the latest update's spectrum: the whole band
    data: null, // the spectrum plotted: the whole band's, or this page's range's
    points: [], // per channel {bins, db} as plotted (the hold's when it is on)
    x: [], // the plot's frequencies: every channel's points
    ys: [], // per channel, its level at each of x (null where another channel's point is)
    range: null, // [from, to] Hz, or null: the whole band
    hold: null,
    holdKey: "",
    settingsKey: "",
    frozen: false,
    fetching: false,
    again: false,
    cursorHz: null,
  };

  function buildSpectrumPlot() {
    $("spectrum").textContent = "";
    spectrumPlot = AdcPlots.spectrum($("spectrum"), {
      channels: Array.from({ length: channels }, (_, c) => c),
      width: plotWidth(),
      log: $("specLog").checked,
      legend: false,
      onSelect: (from, to) => zoomTo(from, to),
      onCursor: (hz) => {
        shownSpectrum.cursorHz = hz;
        renderReadout();
      },
      marks: () => {
        let row = 0;
        const marks = [];
        if (latestFigures) {
          for (const f of latestFigures.channels) {
            if (!shown[f.channel] || !f.tone) continue;
            marks.push(...AdcPlots.toneMarks(f, row++));
          }
        }
        if (shownSpectrum.data) {
          shownSpectrum.data.peaks.forEach((p, c) => {
            if (p && shown[c]) marks.push({ hz: p.hz, label: "P" + c, color: AdcPlots.palette[c % AdcPlots.palette.length], row: row++ });
          });
        }
        return marks;
      },
    });
    spectrumPlot.over.addEventListener("dblclick", () => fullSpan());
    shown.forEach((on, c) => spectrumPlot.setSeries(c + 1, { show: on }));
    if (shownSpectrum.data) plotSpectrum(shownSpectrum.data);
  }

  // Each point at its own bin: the first bin of its group and its place in the group.
  function channelPoints(sp) {
    return sp.traces.map((t, c) => {
      const offsets = sp.offsets[c];
      const bins = new Array(t.length);
      const db = new Array(t.length);
      for (let i = 0; i < t.length; i++) {
        bins[i] = sp.first_bin + i * sp.bins_per_point + offsets[i];
        db[i] = t[i] / 10;
      }
      return { bins, db };
    });
  }

  // Peak hold: each point keeps the highest level it has had since the grid of points (the
  // settings, the range) last changed or the hold was reset, at that level's bin.
  function held(sp, points) {
    const key = [shownSpectrum.settingsKey, sp.bin_hz, sp.first_bin, sp.last_bin, sp.bins_per_point].join(":");
    if (!shownSpectrum.hold || shownSpectrum.holdKey !== key) {
      shownSpectrum.holdKey = key;
      shownSpectrum.hold = points.map((p) => ({ bins: p.bins.slice(), db: p.db.slice() }));
      return points;
    }
    points.forEach((p, c) => {
      const h = shownSpectrum.hold[c];
      for (let i = 0; i < p.db.length; i++) {
        if (p.db[i] > h.db[i]) {
          h.db[i] = p.db[i];
          h.bins[i] = p.bins[i];
        }
      }
    });
    return shownSpectrum.hold.map((h) => ({ bins: h.bins.slice(), db: h.db.slice() }));
  }

  function plotSpectrum(sp) {
    let points = channelPoints(sp);
    if ($("specHold").checked) points = held(sp, points);
    shownSpectrum.data = sp;
    shownSpectrum.points = points;
    // uPlot draws every series on one x: each channel's own bins, null at the others'. Point i
    // of every channel lies in group i, so the groups are merged one by one.
    shownSpectrum.x = [];
    shownSpectrum.ys = points.map(() => []);
    const n = points.length ? points[0].bins.length : 0;
    const here = [];
    for (let i = 0; i < n; i++) {
      here.length = 0;
      for (const p of points) if (!here.includes(p.bins[i])) here.push(p.bins[i]);
      here.sort((a, b) => a - b);
      for (const b of here) {
        shownSpectrum.x.push(b * sp.bin_hz);
        points.forEach((p, c) => shownSpectrum.ys[c].push(p.bins[i] === b ? p.db[i] : null));
      }
    }
    spectrumPlot.setData([shownSpectrum.x].concat(shownSpectrum.ys), false);
    $("specRes").textContent = sp.traces[0].length + " points, " + sp.bins_per_point + " bin(s) each of " + sp.bin_hz.toFixed(3) +
      " Hz, " + (sp.first_bin * sp.bin_hz).toFixed(3) + " to " + (sp.last_bin * sp.bin_hz).toFixed(3) + " Hz";
    showRange();
    renderReadout();
  }

  function showRange() {
    if (!shownSpectrum.data) return;
    // The whole band from its first bin: a logarithmic axis has no 0 Hz.
    const first = shownSpectrum.data.bin_hz;
    const [from, to] = shownSpectrum.range || [first, rate / 2];
    spectrumPlot.setScale("x", { min: Math.max(from, $("specLog").checked ? first : 0), max: to });
  }

  function zoomTo(from, to) {
    from = Math.max(0, from);
    to = Math.min(rate / 2, to);
    if (!(to > from)) {
      $("specNote").textContent = "the range must run from a lower frequency to a higher one";
      return;
    }
    $("specNote").textContent = "";
    shownSpectrum.range = [from, to];
    $("specFrom").value = +from.toFixed(3);
    $("specTo").value = +to.toFixed(3);
    if (shownSpectrum.frozen) {
      showRange(); // a frozen plot keeps its data; the range fills in when it thaws
    } else {
      fetchRange();
    }
  }

  function fullSpan() {
    shownSpectrum.range = null;
    $("specFrom").value = "";
    $("specTo").value = "";
    if (!shownSpectrum.frozen && shownSpectrum.latest) {
      plotSpectrum(shownSpectrum.latest);
    } else {
      showRange();
    }
  }

  // One request at a time; an update that comes meanwhile asks again when it is answered.
  async function fetchRange() {
    if (!shownSpectrum.range) return;
    if (shownSpectrum.fetching) {
      shownSpectrum.again = true;
      return;
    }
    shownSpectrum.fetching = true;
    const range = shownSpectrum.range;
    try {
      const r = await get("spectrum?from_hz=" + range[0] + "&to_hz=" + range[1]);
      const sp = await r.json();
      if (!r.ok) {
        $("specNote").textContent = sp.error;
      } else if (shownSpectrum.range === range && !shownSpectrum.frozen) {
        plotSpectrum(sp);
      }
    } catch (e) {
      // The event stream says when the server is gone.
    }
    shownSpectrum.fetching = false;
    if (shownSpectrum.again) {
      shownSpectrum.again = false;
      fetchRange();
    }
  }

  function nearest(bins, bin) {
    let lo = 0;
    let hi = bins.length - 1;
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if (bins[mid] <= bin) lo = mid;
      else hi = mid;
    }
    return Math.abs(bins[hi] - bin) < Math.abs(bins[lo] - bin) ? hi : lo;
  }

  let readoutRows = "";
  function renderReadout() {
    const sp = shownSpectrum.data;
    const body = $("spectrumReadout").tBodies[0];
    if (!sp) return;
    const list = sp.peaks.map((p, c) => c).filter((c) => shown[c]);
    if (list.join(",") !== readoutRows) {
      readoutRows = list.join(",");
      body.textContent = "";
      for (const c of list) {
        const tr = body.insertRow();
        tr.dataset.channel = c;
        tr.insertCell().textContent = "ch" + c;
        for (const k of ["peak_hz", "peak_dbfs", "bin_hz", "bin_dbfs", "cursor_hz", "cursor_dbfs", "delta_db", "delta_hz"]) {
          tr.insertCell().dataset.key = k;
        }
      }
    }
    list.forEach((c, row) => {
      const p = sp.peaks[c];
      const v = {};
      if (p) {
        v.peak_hz = p.tone_hz.toFixed(2);
        v.peak_dbfs = p.tone_dbfs.toFixed(2);
        v.bin_hz = p.hz.toFixed(3);
        v.bin_dbfs = p.bin_dbfs.toFixed(2);
      }
      const pts = shownSpectrum.points[c];
      if (shownSpectrum.cursorHz != null && pts && pts.bins.length) {
        const i = nearest(pts.bins, shownSpectrum.cursorHz / sp.bin_hz);
        v.cursor_hz = (pts.bins[i] * sp.bin_hz).toFixed(3);
        v.cursor_dbfs = pts.db[i].toFixed(1);
        if (p) {
          // The levels sent are in tenths of a dB: the peak's own point is 0.0 from it, not -0.0.
          v.delta_db = (pts.db[i] - p.bin_dbfs).toFixed(1).replace(/^-(0\.0)$/, "$1");
          v.delta_hz = ((pts.bins[i] - p.bin) * sp.bin_hz).toFixed(3);
        }
      }
      for (const td of body.rows[row].cells) {
        if (!td.dataset.key) continue;
        const text = v[td.dataset.key] || "-";
        if (td.textContent !== text) td.textContent = text;
      }
    });
  }

  function download(name, href) {
    const a = document.createElement("a");
    a.href = href;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
  }

  // The points in view, each at its own frequency, every shown channel's level in dBFS.
  function exportCsv() {
    const min = spectrumPlot.scales.x.min;
    const max = spectrumPlot.scales.x.max;
    const list = shown.map((on, c) => (on ? c : -1)).filter((c) => c >= 0);
    const lines = ["frequency_hz," + list.map((c) => "ch" + c + "_dbfs").join(",")];
    shownSpectrum.x.forEach((hz, i) => {
      if (hz < min || hz > max) return;
      lines.push(hz.toFixed(6) + "," + list.map((c) => (shownSpectrum.ys[c][i] == null ? "" : shownSpectrum.ys[c][i].toFixed(1))).join(","));
    });
    const url = URL.createObjectURL(new Blob([lines.join("\n") + "\n"], { type: "text/csv" }));
    download("spectrum.csv", url);
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }

  function renderStatus(s) {
    if (!s || s.rate_hz === undefined) return;
    $("rate").textContent = s.rate_hz.toFixed(4);
    $("channelCount").textContent = s.channels;
    $("samples").textContent = s.samples;
    $("lossCount").textContent = s.losses;
    $("module").textContent = s.module ? s.module.description + " " + (s.module.serial || "") : "-";
    const r = s.recording || {};
    const active = r.state === "recording" || r.state === "finishing";
    $("recStart").disabled = active;
    $("recStop").disabled = !active;
    let text = "idle";
    let fraction = 0;
    if (active) {
      text = r.state + " " + r.output + ": " + r.samples_written + " samples";
      if (r.samples_wanted) {
        fraction = r.samples_written / r.samples_wanted;
        text += " of " + r.samples_wanted;
      }
      text += ", " + r.losses + " losses";
    } else if (r.last) {
      text = "last: " + r.last.output + ", " + r.last.samples_written + " samples, " + r.last.losses +
        " losses" + (r.last.error ? ", error: " + r.last.error : "");
      fraction = 1;
    }
    $("recBar").style.width = Math.min(100, fraction * 100).toFixed(1) + "%";
    $("recState").textContent = text;
  }

  function renderLevels(levels) {
    for (const l of levels) {
      const m = $("meter" + l.channel);
      if (!m) continue;
      const pos = (db) => (db == null ? 0 : Math.max(0, Math.min(100, ((db + 140) / 140) * 100)));
      m.querySelector(".rms").style.width = pos(l.rms_dbfs) + "%";
      m.querySelector(".peak").style.left = pos(l.peak_dbfs) + "%";
      if (l.clipped > 0) m.querySelector(".clip").classList.add("on");
      m.querySelector(".values").textContent = "RMS " + fmt(l.rms_dbfs, 1) + " / peak " + fmt(l.peak_dbfs, 1) + " dBFS";
    }
  }

  // The figures table's columns: [key, heading, digits, value]. Noise in volts and its density
  // where the server was given a full scale (--full-scale), else the density in dBFS/Hz. The fit
  // ENOB is the sine fit's (IEEE 1241: log2(2 / (residual rms x sqrt 12))), beside the FFT's.
  const noiseOf = (k) => (f) => (f.noise ? f.noise[k] : null);
  function figureColumns(figures) {
    const volts = figures.channels.some((f) => f.noise && f.noise.rms_uv != null);
    return [
      ["fundamental_hz", "fund. Hz", 3], ["fundamental_dbfs", "fund. dBFS"], ["snr_db", "SNR dB"],
      ["thd_db", "THD dB"], ["thdn_db", "THD+N dB"], ["sinad_db", "SINAD dB"], ["sfdr_db", "SFDR dB"],
      ["enob_bits", "ENOB bits"],
      ["fit_enob_bits", "fit ENOB bits", 2, (f) => (f.sine_fit ? f.sine_fit.enob_bits : null),
       "the sine fit's ENOB (IEEE 1241: log2(2 / (residual rms \u00d7 \u221a12)))"],
      ["noise_dbfs", "noise dBFS"],
    ].concat(volts
      ? [["noise_uv", "noise \u00b5V rms", 3, noiseOf("rms_uv")],
         ["noise_density_nv", "noise nV/\u221aHz", 2, noiseOf("density_nv_per_rthz")]]
      : [["noise_density_dbfs", "noise dBFS/Hz", 1, noiseOf("density_dbfs_per_hz")]]
    ).concat([["rms_dbfs", "RMS dBFS"]]);
  }

  // A table built when its headings or its rows change, its cells' text updated in place
  // otherwise: what is selected in it stays selected. rows: [{key, channel, cells: [text, ...]}];
  // each row says its channel (data-channel), each cell its column's key (data-key).
  function renderTable(table, headings, rows, keys, titles) {
    const body = table.tBodies[0];
    const headKey = headings.join("|");
    if (table.dataset.head !== headKey) {
      table.dataset.head = headKey;
      table.tHead.textContent = "";
      const tr = table.tHead.insertRow();
      headings.forEach((h, i) => {
        const th = document.createElement("th");
        th.textContent = h;
        if (titles && titles[i]) th.title = titles[i];
        tr.appendChild(th);
      });
      table.dataset.rows = "";
    }
    const rowKey = rows.map((r) => r.key).join(",");
    if (table.dataset.rows !== rowKey) {
      table.dataset.rows = rowKey;
      body.textContent = "";
      for (const r of rows) {
        const tr = body.insertRow();
        tr.dataset.key = r.key;
        if (r.channel != null) tr.dataset.channel = r.channel;
        for (let i = 0; i < headings.length; i++) {
          const td = tr.insertCell();
          if (keys && keys[i]) td.dataset.key = keys[i];
        }
      }
    }
    rows.forEach((r, i) => {
      r.cells.forEach((text, j) => {
        const td = body.rows[i].cells[j];
        if (td.textContent !== text) td.textContent = text;
      });
    });
  }

  function clearTable(table) {
    table.tBodies[0].textContent = "";
    table.dataset.rows = "";
  }

  function renderFigures() {
    const table = $("figures");
    if (!latestFigures) {
      // Figures of a record that is not whole are not shown at all, not even the last ones.
      clearTable(table);
      clearTable($("imd"));
      clearTable($("matching"));
      $("imdSection").hidden = true;
      $("matchingNote").textContent = "";
      return;
    }
    const columns = figureColumns(latestFigures);
    const rows = latestFigures.channels.filter((f) => shown[f.channel]);
    renderTable(table, ["ch"].concat(columns.map((c) => c[1])), rows.map((f) => ({
      key: String(f.channel),
      channel: f.channel,
      cells: [String(f.channel)].concat(columns.map(([k, , digits, value]) => {
        const v = value ? value(f) : f[k];
        // No harmonic above the noise: the THD is an upper bound, said so as the analyser does.
        const bound = k === "thd_db" && f.thd_is_bound && v != null;
        return (bound ? "<" : "") + fmt(v, digits);
      })),
    })), [""].concat(columns.map((c) => c[0])), [""].concat(columns.map((c) => c[4] || "")));
    renderImd(rows);
    renderMatching(latestFigures.matching);
  }

  // Two-tone channels (SMPTE/DIN or CCIF): the tones and each product, relative to the test's
  // reference; a product below the noise reads as its bound.
  function renderImd(channels) {
    const rows = [];
    for (const f of channels) {
      const m = f.imd;
      if (!m || !m.kind) continue;
      for (const p of m.products) {
        const db = p.db != null ? fmt(p.db, 1) : p.bound_db != null ? "<" + fmt(p.bound_db, 1) : "n/a";
        rows.push({ key: f.channel + ":" + p.label, channel: f.channel, cells: [String(f.channel), m.kind.toUpperCase(), fmt(m.f1_hz, 2), fmt(m.f2_hz, 2), p.label, fmt(p.hz, 2), db] });
      }
    }
    $("imdSection").hidden = rows.length === 0;
    renderTable($("imd"), ["ch", "kind", "f1 Hz", "f2 Hz", "product", "Hz", "dB"], rows,
      ["", "kind", "f1_hz", "f2_hz", "label", "hz", "db"]);
  }

  // Gain, phase and delay of each channel carrying the reference's tone, from sine fits.
  function renderMatching(m) {
    const rows = !m ? [] : m.channels.filter((c) => shown[c.channel] || c.channel === m.reference).map((c) => ({
      key: String(c.channel),
      channel: c.channel,
      cells: [String(c.channel) + (c.channel === m.reference ? " (ref.)" : ""), fmt(c.gain_db, 4), fmt(c.phase_deg, 4), fmt(c.delay_ns, 3)],
    }));
    const note = m ? "against channel " + m.reference + " at " + fmt(m.frequency_hz, 3) + " Hz" : "no channel carries a tone to match against";
    if ($("matchingNote").textContent !== note) $("matchingNote").textContent = note;
    renderTable($("matching"), ["ch", "gain dB", "phase \u00b0", "delay ns"], rows,
      ["", "gain_db", "phase_deg", "delay_ns"]);
  }

  // Time in ms from the trigger's sample. A long window comes as each group's lowest and highest
  // sample, in the order they came: drawn at the group's start and middle, they trace its
  // envelope.
  function renderScope(sc) {
    const n = sc.traces[0].length;
    const g = sc.samples_per_group;
    const x = new Array(n);
    for (let i = 0; i < n; i++) {
      const at = g === 1 ? i : Math.floor(i / 2) * g + (i % 2) * Math.floor(g / 2);
      x[i] = ((at - sc.pre_trigger) / rate) * 1000;
    }
    const traces = sc.traces.map((t, c) => {
      let fs = 1;
      if (scopeScale[c] === "auto") {
        // The scale stays while the peak fills 50 to 89% of the plot, so that noise on the peak
        // does not make it jump; outside that, it moves in 2 dB steps to where the peak fills 63
        // to 79%.
        const peak = t.reduce((m, v) => Math.max(m, Math.abs(v)), 0) * sc.scale;
        const peakDb = Math.max(peak > 0 ? 20 * Math.log10(peak) : -140, -140);
        const nowDb = 20 * Math.log10(scopeFullScale[c]);
        const keep = autoScaled[c] && peakDb > nowDb - 6 && peakDb <= nowDb - 1;
        fs = keep ? scopeFullScale[c] : Math.pow(10, (2 * Math.ceil((peakDb + 2) / 2)) / 20);
        autoScaled[c] = true;
      } else {
        autoScaled[c] = false;
        fs = Math.pow(10, scopeScale[c] / 20);
      }
      scopeFullScale[c] = fs;
      const text = "±" + fs.toExponential(2) + " FS (" + (20 * Math.log10(fs)).toFixed(0) + " dBFS)";
      const note = $("scaleNow" + c);
      if (note && note.textContent !== text) note.textContent = text;
      const k = sc.scale / fs;
      return t.map((v) => v * k);
    });
    scopePlot.setData([x].concat(traces));
    $("triggered").textContent = sc.triggered ? "triggered" : "free-running";
  }

  // Every update carries the count of losses and the latest of them: a page opened later
  // shows them too.
  function lossText(l) {
    const at = (s) => s + " (" + (s / rate).toFixed(3) + " s)";
    let text = "at sample " + at(l.sample_index);
    if (l.last_sample_index > l.sample_index) text = "between samples " + at(l.sample_index) + " and " + at(l.last_sample_index);
    text += ", " + l.cause + ": " + l.bytes_discarded + " bytes discarded, ";
    if (l.bytes_missing == null) {
      text += "bytes missing unknown";
    } else {
      // 64 bytes a frame: the stream's time that never arrived.
      text += l.bytes_missing + " bytes missing (" + ((l.bytes_missing / 64 / rate) * 1000).toFixed(2) + " ms)";
    }
    if (l.measured_over) text += "; whole frames may be missing between samples " + l.measured_over[0] + " and " + l.measured_over[1];
    return text;
  }

  // Every update carries the count of losses and the latest of them: a page opened later
  // shows them too. Oldest first; the banner stays until acknowledged, and comes back with
  // the next loss.
  let lossesAcknowledged = 0;
  function renderLosses(count, recent) {
    if (count < lossesShown) {
      // A server started again counts from 0: the losses shown were another run's.
      lossesShown = lossesAcknowledged = 0;
      $("losses").innerHTML = '<li class="none">none</li>';
      $("lossBanner").hidden = true;
    }
    if (!count || count === lossesShown) return;
    lossesShown = count;
    const list = $("losses");
    list.textContent = "";
    if (count > recent.length) {
      const li = document.createElement("li");
      li.className = "none";
      li.textContent = count - recent.length + " earlier loss event(s) not listed";
      list.appendChild(li);
    }
    for (const l of recent) {
      const li = document.createElement("li");
      li.textContent = "data lost " + lossText(l);
      list.appendChild(li);
    }
    const latest = recent[recent.length - 1];
    $("lossBanner").hidden = count === lossesAcknowledged;
    $("lossText").textContent = "DATA LOST: " + count + " loss event(s) in the stream so far; latest " + lossText(latest);
  }

  function showState() {
    const now = performance.now();
    while (eventTimes.length && now - eventTimes[0] > 2000) eventTimes.shift();
    // A page that has lost its server gets no updates, whatever came in the last 2 s.
    if (!connected) eventTimes = [];
    $("updateRate").textContent = (eventTimes.length / 2).toFixed(1);
    let state = "live";
    let text = "live";
    if (!connected) {
      state = "disconnected";
      text = refused || (disconnectedOnce ? "disconnected: reconnecting" : "connecting");
    } else if (now - lastUpdateAt > silentMs) {
      state = "disconnected";
      text = "no updates for " + ((now - lastUpdateAt) / 1000).toFixed(1) + " s";
    } else if (quietMs > stallMs) {
      state = "stalled";
      text = "stalled: no samples for " + (quietMs / 1000).toFixed(1) + " s";
    }
    const pill = $("connection");
    pill.textContent = text;
    pill.className = "pill " + (state === "live" ? "on" : state === "stalled" ? "warn" : "off");
    document.body.dataset.stream = state;
    document.body.classList.toggle("stale", state !== "live");
    if (state === "disconnected" && latestFigures) {
      // Figures of a stream the page no longer sees are not shown as if current.
      latestFigures = null;
      renderFigures();
    }
  }

  // The view's settings are shared by every viewer: a control shows what another page set,
  // unless this page's user is on it.
  function showSettings(s) {
    const set = (id, value) => {
      const e = $(id);
      if (document.activeElement !== e && e.value !== value) e.value = value;
    };
    set("fftSize", String(s.fft_size));
    set("window", s.window);
    set("averaging", String(s.averaging));
    set("trigger", s.trigger_channel == null ? "free" : String(s.trigger_channel));
    if (s.scope_ms !== undefined) {
      const windows = $("scopeMs");
      if (![...windows.options].some((o) => o.value === String(s.scope_ms))) {
        // A window a script chose between the page's steps.
        const o = document.createElement("option");
        o.value = String(s.scope_ms);
        o.textContent = s.scope_ms + " ms";
        windows.appendChild(o);
      }
      set("scopeMs", String(s.scope_ms));
      set("triggerSlope", s.trigger_slope);
      set("triggerLevel", String(s.trigger_level));
      set("preTrigger", String(s.pre_trigger_percent));
    }
  }

  function onUpdate(u) {
    // A server started again may stream another shape: the page is built anew for it.
    if (u.status && u.status.channels !== undefined && (u.status.channels !== channels || u.status.rate_hz !== rate)) {
      location.reload();
      return;
    }
    const now = performance.now();
    eventTimes.push(now);
    lastUpdateAt = now;
    quietMs = u.status && u.status.quiet_ms !== undefined ? u.status.quiet_ms : 0;
    showState();
    renderStatus(u.status);
    if (u.levels) renderLevels(u.levels);
    renderLosses(u.loss_count, u.recent_losses || []);
    // A break in the frames, seen at once; its size (and the event) follows within seconds.
    const found = $("lossFound");
    const measuring = u.loss_being_measured;
    found.hidden = !measuring;
    if (measuring) {
      const s = measuring.sample_index;
      const text = "DATA LOST at sample " + s + " (" + (s / rate).toFixed(3) + " s): its size is being measured; the loss is listed in full within about 7 s";
      if (found.textContent !== text) found.textContent = text;
    }
    if (u.settings) {
      $("averaged").textContent = u.spectrum ? u.spectrum.averaged + " averaged" : "";
      showSettings(u.settings);
      scopeSettings = u.settings;
    }
    if (u.scope) {
      lastScope = u.scope;
      renderScope(u.scope);
    }
    if ("figures" in u) {
      latestFigures = u.figures;
      const withheld = $("figuresWithheld");
      withheld.hidden = !u.figures_withheld;
      withheld.textContent = u.figures_withheld ? "No figures for the latest record: " + u.figures_withheld + "." : "";
      renderFigures();
    }
    if (u.spectrum) {
      shownSpectrum.latest = u.spectrum;
      const key = u.settings ? [u.settings.fft_size, u.settings.window, u.settings.averaging].join(":") : "";
      if (key !== shownSpectrum.settingsKey) {
        shownSpectrum.settingsKey = key;
        shownSpectrum.hold = null; // a hold of other settings' spectra would mix two measurements
      }
      // Frozen: the plot stays as it is; the rest of the page goes on.
      if (!shownSpectrum.frozen) {
        if (shownSpectrum.range) fetchRange();
        else plotSpectrum(u.spectrum);
      }
    }
    document.body.dataset.updates = String((Number(document.body.dataset.updates) || 0) + 1);
  }

  // One event stream per browser, not per tab: a browser opens at most 6 connections to a
  // server and each stream holds one. The tab that holds the lock reads the stream and passes
  // each update on to the other tabs of the page; when it closes, another one takes over.
  function connect() {
    const channel = "BroadcastChannel" in window && navigator.locks ? new BroadcastChannel("adcboard-live") : null;
    if (channel) {
      channel.onmessage = (e) => receive(e.data);
      navigator.locks.request("adcboard-live-events", () => new Promise(() => openStream(channel)));
    } else {
      openStream(null);
    }
  }

  function receive(m) {
    if (m.type === "update") {
      connected = true;
      refused = "";
      onUpdate(m.update);
      return;
    }
    connected = m.connected;
    refused = m.refused || "";
    if (connected) {
      lastUpdateAt = performance.now();
    } else {
      disconnectedOnce = true;
    }
    showState();
  }

  function openStream(channel) {
    const tell = (m) => {
      receive(m);
      if (channel) channel.postMessage(m);
    };
    const source = new EventSource(withToken(api("events")));
    source.onopen = () => tell({ type: "state", connected: true });
    source.onmessage = (e) => tell({ type: "update", update: JSON.parse(e.data) });
    source.onerror = async () => {
      if (source.readyState !== EventSource.CLOSED) {
        tell({ type: "state", connected: false }); // the browser reconnects by itself
        return;
      }
      // Answered with an error (the browser does not try again): say why, and try again.
      let why = "the server refused the event stream";
      try {
        const s = await (await get("status")).json();
        if (s.viewer_limit && s.viewers >= s.viewer_limit) {
          why = "the server already serves " + s.viewers + " viewer(s), its limit";
        }
      } catch (e) {
        why = "the server does not answer";
      }
      tell({ type: "state", connected: false, refused: why + "; trying again" });
      setTimeout(() => openStream(channel), 3000);
    };
  }

  async function sendView(body) {
    const r = await post("view", body);
    if (!r.ok) $("averaged").textContent = r.json.error;
  }

  async function init() {
    const status = await (await get("status")).json();
    const view = await (await get("view")).json();
    channels = status.channels;
    rate = status.rate_hz;
    const fft = $("fftSize");
    for (let n = 1024; n <= 65536; n *= 2) {
      const o = document.createElement("option");
      o.value = o.textContent = String(n);
      fft.appendChild(o);
    }
    buildChannelControls();
    fft.value = String(view.fft_size);
    $("window").value = view.window;
    $("averaging").value = view.averaging;
    $("trigger").value = view.trigger_channel == null ? "free" : String(view.trigger_channel);
    for (const ms of [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000]) {
      const o = document.createElement("option");
      o.value = String(ms);
      o.textContent = ms >= 1000 ? ms / 1000 + " s" : ms + " ms";
      $("scopeMs").appendChild(o);
    }
    showSettings(view);
    $("scopeMs").addEventListener("change", () => sendView({ scope_ms: Number($("scopeMs").value) }));
    $("triggerSlope").addEventListener("change", () => sendView({ trigger_slope: $("triggerSlope").value }));
    $("triggerLevel").addEventListener("change", () => sendView({ trigger_level: Number($("triggerLevel").value) }));
    $("preTrigger").addEventListener("change", () => sendView({ pre_trigger_percent: Number($("preTrigger").value) }));
    fft.addEventListener("change", () => sendView({ fft_size: Number(fft.value) }));
    $("window").addEventListener("change", () => sendView({ window: $("window").value }));
    $("averaging").addEventListener("change", () => sendView({ averaging: Number($("averaging").value) }));
    $("resetAveraging").addEventListener("click", () => sendView({ reset: true }));
    $("trigger").addEventListener("change", () => {
      const v = $("trigger").value;
      sendView({ trigger_channel: v === "free" ? null : Number(v) });
    });
    $("recMode").addEventListener("change", () => ($("recLength").disabled = $("recMode").value === "none"));
    $("recStart").addEventListener("click", async () => {
      const body = { output: $("recName").value, format: $("recFormat").value };
      const mode = $("recMode").value;
      if (mode !== "none") body[mode] = Number($("recLength").value);
      if ($("recOverwrite").checked) body.overwrite = true;
      const r = await post("record", body);
      $("recError").textContent = r.ok ? "" : "refused: " + r.json.error;
    });
    $("recStop").addEventListener("click", async () => {
      const r = await post("record/stop", {});
      $("recError").textContent = r.ok ? "" : r.json.error;
    });
    $("specZoom").addEventListener("click", () => zoomTo(Number($("specFrom").value), Number($("specTo").value)));
    $("specFull").addEventListener("click", () => fullSpan());
    $("specLog").addEventListener("change", () => buildSpectrumPlot());
    const resetHold = () => {
      shownSpectrum.hold = null;
      if (shownSpectrum.data && !shownSpectrum.frozen) plotSpectrum(shownSpectrum.data);
    };
    $("specHold").addEventListener("change", resetHold);
    $("specHoldReset").addEventListener("click", resetHold);
    $("specFreeze").addEventListener("change", () => {
      shownSpectrum.frozen = $("specFreeze").checked;
      $("frozen").hidden = !shownSpectrum.frozen;
      document.body.classList.toggle("frozen-spectrum", shownSpectrum.frozen);
      if (!shownSpectrum.frozen && shownSpectrum.range) fetchRange();
      else if (!shownSpectrum.frozen && shownSpectrum.latest) plotSpectrum(shownSpectrum.latest);
    });
    $("specPng").addEventListener("click", () => download("spectrum.png", spectrumPlot.ctx.canvas.toDataURL("image/png")));
    $("specCsv").addEventListener("click", exportCsv);
    if (token) $("figuresLink").href = withToken(api("figures"));
    $("lossAck").addEventListener("click", () => {
      lossesAcknowledged = lossesShown;
      $("lossBanner").hidden = true;
    });
    renderStatus(status);
    window.addEventListener("resize", () => {
      scopePlot.setSize({ width: plotWidth(), height: 260 });
      spectrumPlot.setSize({ width: plotWidth(), height: 320 });
    });
    connect();
    setInterval(showState, 250);
  }

  init().catch((e) => {
    $("connection").textContent = "error: " + e.message;
  });
})();
