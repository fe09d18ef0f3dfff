// The HTML report: one page, well-formed XML (so that any XML parser reads it), nothing fetched
// from elsewhere. The spectra are drawn by the bench's plotting code, the live page's too (uPlot
// and plots.js of src/plots, embedded whole), zoomable and read with a cursor; without scripts the
// page shows the same spectra as inline SVG, as it shows every other plot.
#include "analyse/report.h"

#include "plots/plots.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <ostream>
#include <string>

namespace analyse {

namespace {

constexpr const char* palette[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd",
                                   "#ff7f0e", "#17becf", "#8c564b", "#e377c2"};

const char* colour(std::size_t channel) {
    return palette[channel % std::size(palette)];
}

std::string escape(const std::string& raw) {
    // The page says it is UTF-8: a file name that is not keeps its valid parts.
    const std::string text = validUtf8(raw);
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string num(double v, const char* format = "%.1f") {
    char text[48];
    if (std::snprintf(text, sizeof text, format, v) >= static_cast<int>(sizeof text)) {
        std::snprintf(text, sizeof text, "%.6g", v);
    }
    return text;
}

std::string fig(const std::optional<double>& v, const char* format = "%.2f") {
    return v ? num(*v, format) : "n/a";
}

// A plot area inside an SVG of the given size, with margins for the axes' labels.
struct Plot {
    double width = 900, height = 260;
    double left = 64, right = 16, top = 24, bottom = 44;
    double x0 = 0, x1 = 1, y0 = 0, y1 = 1; // data ranges

    double x(double v) const { return left + (v - x0) / (x1 - x0) * (width - left - right); }
    double y(double v) const {
        return height - bottom - (v - y0) / (y1 - y0) * (height - top - bottom);
    }
};

void openSvg(std::ostream& out, const Plot& p, const std::string& id, const std::string& title) {
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"" << id << "\" width=\""
        << num(p.width, "%.0f") << "\" height=\"" << num(p.height, "%.0f") << "\" viewBox=\"0 0 "
        << num(p.width, "%.0f") << ' ' << num(p.height, "%.0f") << "\" role=\"img\" aria-label=\""
        << escape(title) << "\">\n<title>" << escape(title) << "</title>\n"
        << "<rect x=\"0\" y=\"0\" width=\"" << num(p.width, "%.0f") << "\" height=\""
        << num(p.height, "%.0f") << "\" fill=\"#ffffff\"/>\n";
}

// A round step for about `ticks` grid lines over `span`: 0 where there is none (an empty,
// subnormal or non-finite span).
double niceStep(double span, int count) {
    const double raw = span / count;
    if (!std::isfinite(raw) || !(raw > 0) || !std::isnormal(raw)) {
        return 0;
    }
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0}) {
        if (m * power >= raw) {
            return m * power;
        }
    }
    return 10 * power;
}

// The multiples of `step` from `low` to `high`: a bounded number of them, whatever the range
// (none where the step does not fit it).
std::vector<double> ticks(double low, double high, double step) {
    constexpr double most = 50;
    std::vector<double> values;
    if (!(step > 0) || !std::isfinite(low) || !std::isfinite(high) ||
        !((high - low) / step <= most)) {
        return values;
    }
    const double first = std::ceil(low / step);
    const double slack = 1e-9 * step; // a tick on the upper end, reached with rounding errors
    for (double i = 0; i <= most + 1; ++i) {
        const double v = (first + i) * step;
        if (v > high + slack) {
            break;
        }
        values.push_back(v);
    }
    return values;
}

// Frame, grid lines with their values, and the axis labels.
void axes(std::ostream& out, const Plot& p, double xStep, double yStep, const std::string& xLabel,
          const std::string& yLabel, const char* xFormat = "%.0f", const char* yFormat = "%.0f") {
    const std::vector<double> xs = ticks(p.x0, p.x1, xStep);
    const std::vector<double> ys = ticks(p.y0, p.y1, yStep);
    out << "<g class=\"grid\" stroke=\"#dddddd\" stroke-width=\"1\">\n";
    for (const double v : xs) {
        out << "<line x1=\"" << num(p.x(v)) << "\" y1=\"" << num(p.y(p.y0)) << "\" x2=\""
            << num(p.x(v)) << "\" y2=\"" << num(p.y(p.y1)) << "\"/>\n";
    }
    for (const double v : ys) {
        out << "<line x1=\"" << num(p.x(p.x0)) << "\" y1=\"" << num(p.y(v)) << "\" x2=\""
            << num(p.x(p.x1)) << "\" y2=\"" << num(p.y(v)) << "\"/>\n";
    }
    out << "</g>\n<g class=\"ticks\" font-size=\"11\" fill=\"#333333\">\n";
    for (const double v : xs) {
        out << "<text x=\"" << num(p.x(v)) << "\" y=\"" << num(p.y(p.y0) + 14)
            << "\" text-anchor=\"middle\">" << num(v, xFormat) << "</text>\n";
    }
    for (const double v : ys) {
        out << "<text x=\"" << num(p.left - 6) << "\" y=\"" << num(p.y(v) + 4)
            << "\" text-anchor=\"end\">" << num(std::fabs(v) < 1e-12 * yStep ? 0.0 : v, yFormat)
            << "</text>\n";
    }
    out << "</g>\n<rect x=\"" << num(p.left) << "\" y=\"" << num(p.top) << "\" width=\""
        << num(p.width - p.left - p.right) << "\" height=\"" << num(p.height - p.top - p.bottom)
        << "\" fill=\"none\" stroke=\"#333333\"/>\n"
        << "<text class=\"xlabel\" x=\"" << num((p.left + p.width - p.right) / 2) << "\" y=\""
        << num(p.height - 6) << "\" text-anchor=\"middle\" font-size=\"12\">" << escape(xLabel)
        << "</text>\n<text class=\"ylabel\" x=\"14\" y=\"" << num((p.top + p.height - p.bottom) / 2)
        << "\" text-anchor=\"middle\" font-size=\"12\" transform=\"rotate(-90 14 "
        << num((p.top + p.height - p.bottom) / 2) << ")\">" << escape(yLabel) << "</text>\n";
}

void spectrumPlot(std::ostream& out, const Analysis& a, std::size_t c) {
    const std::vector<double>& s = a.spectra[c];
    const ChannelFigures& f = a.channels[c];
    // Bins read as tones do: a tone on a bin shows at its level in dBFS.
    const auto level = [&](double power) {
        return 10.0 * std::log10(std::max(power * a.enbwBins / 0.5, 1e-30));
    };
    Plot p;
    p.x1 = a.settings.sampleRateHz / 2;
    const double floorLevel = f.noisePerBin > 0 ? level(f.noisePerBin) : -200.0;
    p.y0 = std::max(-240.0, std::floor((floorLevel - 20) / 20) * 20);
    p.y1 = 0;
    for (const double v : s) {
        p.y1 = std::max(p.y1, std::ceil(level(v) / 10) * 10);
    }
    const std::string title = "Spectrum of channel " + std::to_string(c) + " (dBFS, window " +
                              windowName(a.settings.window) + ")";
    openSvg(out, p, "spectrum-" + std::to_string(c), title);
    axes(out, p, niceStep(p.x1, 10), 20, "frequency (Hz)", "level (dBFS)");
    // Each pixel column shows the highest bin it covers, so no peak is lost.
    const std::size_t columns = static_cast<std::size_t>(p.width - p.left - p.right);
    out << "<polyline class=\"spectrum\" fill=\"none\" stroke=\"" << colour(c)
        << "\" stroke-width=\"1\" points=\"";
    for (std::size_t col = 0; col < columns; ++col) {
        const std::size_t first = col * s.size() / columns;
        const std::size_t last = std::max(first + 1, (col + 1) * s.size() / columns);
        const double peak = *std::max_element(s.begin() + static_cast<std::ptrdiff_t>(first),
                                              s.begin() + static_cast<std::ptrdiff_t>(last));
        out << num(p.x(static_cast<double>(first) * a.binHz)) << ','
            << num(std::clamp(p.y(level(peak)), p.y(p.y1), p.y(p.y0))) << ' ';
    }
    out << "\"/>\n";
    if (f.noisePerBin > 0) {
        out << "<line class=\"noise-floor\" x1=\"" << num(p.x(0)) << "\" y1=\""
            << num(p.y(floorLevel)) << "\" x2=\"" << num(p.x(p.x1)) << "\" y2=\""
            << num(p.y(floorLevel)) << "\" stroke=\"#555555\" stroke-dasharray=\"6 4\"/>\n"
            << "<text x=\"" << num(p.x(p.x1) - 4) << "\" y=\"" << num(p.y(floorLevel) - 4)
            << "\" text-anchor=\"end\" font-size=\"11\">mean noise per bin " << num(floorLevel)
            << " dBFS</text>\n";
    }
    if (f.tone) {
        out << "<g class=\"markers\" font-size=\"11\">\n";
        const auto mark = [&](double hz, double dbfs, const std::string& label) {
            const double y = std::clamp(p.y(dbfs), p.y(p.y1), p.y(p.y0));
            out << "<circle cx=\"" << num(p.x(hz)) << "\" cy=\"" << num(y)
                << "\" r=\"4\" fill=\"none\" stroke=\"#000000\"/><text x=\"" << num(p.x(hz) + 5)
                << "\" y=\"" << num(y - 5) << "\">" << escape(label) << "</text>\n";
        };
        mark(*f.fundamentalHz, *f.fundamentalDbfs,
             "F " + num(*f.fundamentalHz, "%.2f") + " Hz " + num(*f.fundamentalDbfs) + " dBFS");
        for (const HarmonicFigure& h : f.harmonics) {
            if (h.dbc) {
                mark(h.hz, *f.fundamentalDbfs + *h.dbc, "H" + std::to_string(h.order));
            }
        }
        out << "</g>\n";
    }
    out << "</svg>\n";
}

void timePlot(std::ostream& out, const Analysis& a,
              const std::vector<std::vector<double>>& samples) {
    // About four periods of the lowest tone, or 256 samples without one.
    std::size_t length = 256;
    for (const ChannelFigures& f : a.channels) {
        const double periods = f.tone ? 4 * a.settings.sampleRateHz / *f.fundamentalHz : 0.0;
        if (periods > static_cast<double>(length)) {
            length = periods < 4096 ? static_cast<std::size_t>(periods) : 4096;
        }
    }
    length = std::min({length, std::size_t{4096}, samples.empty() ? 0 : samples[0].size()});
    double peak = 0;
    for (const auto& ch : samples) {
        for (std::size_t i = 0; i < length; ++i) {
            if (usableSample(ch[i])) {
                peak = std::max(peak, std::fabs(ch[i]));
            }
        }
    }
    Plot p;
    p.height = 300;
    p.x1 = static_cast<double>(std::max<std::size_t>(length, 2) - 1);
    p.y1 = peak > 0 ? peak * 1.1 : 1.0;
    p.y0 = -p.y1;
    openSvg(out, p, "time", "Time domain: first " + std::to_string(length) + " samples");
    axes(out, p, niceStep(p.x1, 8), niceStep(2 * p.y1, 6), "sample", "value (full scale = 1)",
         "%.0f", "%.3g");
    for (std::size_t c = 0; c < samples.size(); ++c) {
        out << "<polyline class=\"trace\" fill=\"none\" stroke=\"" << colour(c)
            << "\" stroke-width=\"1\" points=\"";
        const std::size_t step = std::max<std::size_t>(1, length / 1200);
        for (std::size_t i = 0; i < length; i += step) {
            if (usableSample(samples[c][i])) {
                out << num(p.x(static_cast<double>(i))) << ',' << num(p.y(samples[c][i]), "%.2f")
                    << ' ';
            }
        }
        out << "\"/>\n<text x=\"" << num(p.left + 8 + 60 * static_cast<double>(c)) << "\" y=\"16\""
            << " font-size=\"11\" fill=\"" << colour(c) << "\">ch " << c << "</text>\n";
    }
    out << "<text x=\"" << num(p.width - p.right) << "\" y=\"16\" text-anchor=\"end\" "
        << "font-size=\"11\">peak " << num(peak, "%.3g") << " of full scale</text>\n</svg>\n";
}

void histogramPlot(std::ostream& out, const Analysis& a,
                   const std::vector<std::vector<double>>& samples) {
    std::size_t idle = a.channels.size();
    for (const ChannelFigures& f : a.channels) {
        if (f.idle && f.rmsDbfs) {
            idle = f.channel;
            break;
        }
    }
    if (idle == a.channels.size()) {
        out << "<p>No idle channel (one without a tone of its own, not all zero) in this "
               "recording.</p>\n";
        return;
    }
    const std::vector<double>& x = samples[idle];
    // Usable samples are within a million times full scale: their codes fit 64 bits.
    using Code = long long;
    Code lo = 0;
    Code hi = 0;
    bool first = true;
    for (const double v : x) {
        if (!usableSample(v)) {
            continue;
        }
        const Code code = std::llround(v * codesPerFullScale);
        lo = first ? code : std::min(lo, code);
        hi = first ? code : std::max(hi, code);
        first = false;
    }
    const Code width = std::max(Code{1}, (hi - lo + 1 + 99) / 100); // codes per bar
    const std::size_t bars = static_cast<std::size_t>((hi - lo) / width + 1);
    std::vector<std::size_t> counts(bars, 0);
    for (const double v : x) {
        if (usableSample(v)) {
            ++counts[static_cast<std::size_t>((std::llround(v * codesPerFullScale) - lo) / width)];
        }
    }
    Plot p;
    p.height = 280;
    p.x0 = static_cast<double>(lo) - 0.5 * static_cast<double>(width);
    p.x1 = static_cast<double>(lo + static_cast<Code>(bars) * width) -
           0.5 * static_cast<double>(width);
    p.y1 = static_cast<double>(*std::max_element(counts.begin(), counts.end())) * 1.1;
    openSvg(out, p, "histogram",
            "Histogram of idle channel " + std::to_string(idle) + " (codes, " +
                std::to_string(width) + " per bar)");
    axes(out, p, std::max(1.0, niceStep(p.x1 - p.x0, 10)), niceStep(p.y1, 5), "code (24-bit)",
         "samples");
    out << "<g class=\"bars\" fill=\"" << colour(idle) << "\">\n";
    for (std::size_t b = 0; b < bars; ++b) {
        const double left = static_cast<double>(lo + static_cast<Code>(b) * width) -
                            0.5 * static_cast<double>(width);
        out << "<rect x=\"" << num(p.x(left)) << "\" y=\""
            << num(p.y(static_cast<double>(counts[b]))) << "\" width=\""
            << num(std::max(0.5, p.x(left + static_cast<double>(width)) - p.x(left) - 0.5), "%.2f")
            << "\" height=\"" << num(p.y(0) - p.y(static_cast<double>(counts[b])), "%.2f")
            << "\"/>\n";
    }
    out << "</g>\n</svg>\n";
}

void crosstalkPlot(std::ostream& out, const Analysis& a) {
    const std::size_t n = a.crosstalk.size();
    const double cellSize = 56;
    Plot p;
    p.left = 90;
    p.top = 40;
    p.width = p.left + cellSize * static_cast<double>(n) + 20;
    p.height = p.top + cellSize * static_cast<double>(n) + 10;
    openSvg(out, p, "crosstalk", "Crosstalk matrix (dB, row: channel with the tone)");
    out << "<g font-size=\"11\" text-anchor=\"middle\">\n";
    for (std::size_t i = 0; i < n; ++i) {
        const double at = 0.5 + static_cast<double>(i);
        out << "<text x=\"" << num(p.left + cellSize * at) << "\" y=\"" << num(p.top - 8)
            << "\">to " << i << "</text>\n<text x=\"" << num(p.left - 30) << "\" y=\""
            << num(p.top + cellSize * at + 4) << "\">from " << i << "</text>\n";
    }
    for (std::size_t from = 0; from < n; ++from) {
        for (std::size_t to = 0; to < n; ++to) {
            const CrosstalkCell& c = a.crosstalk[from][to];
            std::string fill = "#eeeeee";
            std::string text = from == to ? "" : "-";
            if (c.state == CrosstalkCell::State::Measured) {
                // -160 dB pale to 0 dB deep red.
                const double t = std::clamp((c.db + 160.0) / 160.0, 0.0, 1.0);
                char rgb[16];
                std::snprintf(rgb, sizeof rgb, "#%02x%02x%02x", 255,
                              static_cast<int>(235 - 200 * t), static_cast<int>(220 - 200 * t));
                fill = rgb;
                text = num(c.db);
            } else if (c.state == CrosstalkCell::State::BelowNoise) {
                fill = "#f8f8ff";
                text = std::string("&lt;").append(num(c.db, "%.0f"));
            }
            const double x = p.left + cellSize * static_cast<double>(to);
            const double y = p.top + cellSize * static_cast<double>(from);
            out << "<rect x=\"" << num(x) << "\" y=\"" << num(y) << "\" width=\""
                << num(cellSize - 2) << "\" height=\"" << num(cellSize - 2) << "\" fill=\"" << fill
                << "\"/><text x=\"" << num(x + cellSize / 2 - 1) << "\" y=\""
                << num(y + cellSize / 2 + 3) << "\">" << text << "</text>\n";
        }
    }
    out << "</g>\n</svg>\n<p>Level of the row channel's tone on the column channel, relative "
           "to the tone; red deepens from -160 dB to 0 dB. -: not applicable (no tone on the row, "
           "or the column carries the same tone itself); &lt;: nothing above the noise, the "
           "crosstalk is below the figure given.</p>\n";
}

// A fit's residual, decimated to the least and the largest value in each pixel column, as a
// band: against time (sample number) and against the tone's phase, 0 to 360 degrees.
void residualPlots(std::ostream& out, const Analysis& a, std::size_t c,
                   const std::vector<double>& residual) {
    const SineFit& fit = a.channels[c].sineFit->fit;
    constexpr std::size_t columns = 800;
    double peak = 0;
    for (const double r : residual) {
        peak = std::max(peak, std::fabs(r));
    }
    const double scale = codesPerFullScale;
    const double n = static_cast<double>(residual.size());
    const long double turnsPerSample =
        static_cast<long double>(fit.frequencyHz) / a.settings.sampleRateHz;
    const long double phaseTurns = fit.phaseRad / (2 * std::numbers::pi_v<long double>);
    for (const bool byPhase : {false, true}) {
        std::vector<double> low(columns, HUGE_VAL);
        std::vector<double> high(columns, -HUGE_VAL);
        for (std::size_t i = 0; i < residual.size(); ++i) {
            double at = static_cast<double>(i) / n;
            if (byPhase) {
                const long double turns = turnsPerSample * static_cast<long double>(i) + phaseTurns;
                at = static_cast<double>(turns - std::floor(turns));
            }
            const std::size_t col = std::min(columns - 1, static_cast<std::size_t>(at * columns));
            low[col] = std::min(low[col], residual[i] * scale);
            high[col] = std::max(high[col], residual[i] * scale);
        }
        Plot p;
        p.height = 200;
        p.x1 = byPhase ? 360.0 : n - 1;
        p.y1 = peak > 0 ? 1.1 * peak * scale : 1.0;
        p.y0 = -p.y1;
        const std::string what = byPhase ? "against the tone's phase" : "against time";
        openSvg(out, p,
                std::string(byPhase ? "residual-phase-" : "residual-time-") + std::to_string(c),
                "Sine fit residual of channel " + std::to_string(c) + ", " + what);
        axes(out, p, byPhase ? 45.0 : niceStep(p.x1, 8), niceStep(2 * p.y1, 6),
             byPhase ? "phase of the fitted tone (degrees, 0: its positive peak)" : "sample",
             "residual (codes)", "%.0f", "%.3g");
        out << "<polygon class=\"residual\" fill=\"" << colour(c) << "\" stroke=\"" << colour(c)
            << "\" stroke-width=\"0.5\" points=\"";
        const auto x = [&](std::size_t col) {
            return p.x((static_cast<double>(col) + 0.5) / columns * p.x1);
        };
        for (std::size_t col = 0; col < columns; ++col) {
            if (high[col] >= low[col]) {
                out << num(x(col)) << ',' << num(p.y(high[col])) << ' ';
            }
        }
        for (std::size_t col = columns; col-- > 0;) {
            if (high[col] >= low[col]) {
                out << num(x(col)) << ',' << num(p.y(low[col])) << ' ';
            }
        }
        out << "\"/>\n<text x=\"" << num(p.left + 8) << "\" y=\"16\" font-size=\"11\" fill=\""
            << colour(c) << "\">ch " << c << ", " << what << ": RMS "
            << num(fit.residualRms * scale, "%.3g") << " codes, peak " << num(peak * scale, "%.3g")
            << "</text>\n</svg>\n";
    }
}

void sineFitSection(std::ostream& out, const Analysis& a,
                    const std::vector<std::vector<double>>& samples) {
    out << "<table id=\"sine-fits\">\n<tr><th>channel</th><th>amplitude dBFS</th>"
           "<th>frequency Hz</th><th>phase deg</th><th>offset codes</th>"
           "<th>residual RMS codes</th><th>SINAD dB</th><th>ENOB bits (IEEE 1241)</th>"
           "<th>ENOB bits (from SINAD)</th></tr>\n";
    bool any = false;
    for (const ChannelFigures& f : a.channels) {
        if (!f.sineFit) {
            continue;
        }
        any = true;
        const SineFitFigures& s = *f.sineFit;
        out << "<tr><td>" << f.channel << "</td><td>" << num(s.amplitudeDbfs, "%.4f") << "</td><td>"
            << num(s.fit.frequencyHz, "%.6f") << "</td><td>" << num(s.phaseDeg, "%.4f")
            << "</td><td>" << num(s.offsetCodes, "%.2f") << "</td><td>"
            << num(s.residualRmsCodes, "%.2f") << "</td><td>" << num(s.sinadDb, "%.2f")
            << "</td><td>" << num(s.enobBits, "%.3f") << "</td><td>" << num(s.enobSinadBits, "%.3f")
            << "</td></tr>\n";
    }
    out << "</table>\n<p>Four-parameter least-squares fits (IEEE Std 1241) over every analysed "
           "sample, x(t) = A cos(2 pi f t + phase) + offset, t = 0 at the first sample. ENOB "
           "(IEEE 1241) = log2(2 / (residual RMS sqrt 12)), referred to full scale as the FFT's "
           "ENOB is; ENOB from SINAD = (SINAD - 1.76) / 6.02, SINAD the fit's.</p>\n";
    if (!any) {
        out << "<p>No channel with a tone the sine fit follows.</p>\n";
        return;
    }
    if (a.matching && a.matching->channels.size() > 1) {
        out << "<p>Matching against channel " << a.matching->reference << " at "
            << num(a.matching->frequencyHz, "%.6f")
            << " Hz (three-parameter fits at that frequency; delay = -phase / (360 f), "
               "positive: the channel lags):</p>\n<table id=\"matching\">\n<tr><th>channel</th>"
               "<th>gain dB</th><th>phase deg</th><th>delay ns</th></tr>\n";
        for (const ChannelMatch& m : a.matching->channels) {
            out << "<tr><td>" << m.channel << "</td><td>" << num(m.gainDb, "%.5f") << "</td><td>"
                << num(m.phaseDeg, "%.5f") << "</td><td>" << num(m.delayNs, "%.2f")
                << "</td></tr>\n";
        }
        out << "</table>\n";
    }
    std::vector<double> residual;
    for (const ChannelFigures& f : a.channels) {
        if (f.sineFit && f.channel < samples.size()) {
            sineFitResidual(samples[f.channel], f.sineFit->fit, a.settings.sampleRateHz, residual);
            residualPlots(out, a, f.channel, residual);
        }
    }
}

// The recorder's sidecar as a table a reader takes in at a glance; keys it does not know are
// listed at the end as they are.
void recordingTable(std::ostream& out, const nlohmann::json& sidecar) {
    const auto text = [&](const char* key) -> std::string {
        if (!sidecar.contains(key) || sidecar[key].is_null()) {
            return "";
        }
        const nlohmann::json& v = sidecar[key];
        return v.is_string() ? v.get<std::string>() : v.dump();
    };
    const auto row = [&](const std::string& label, const std::string& value) {
        if (!value.empty()) {
            out << "<tr><th>" << escape(label) << "</th><td>" << escape(value) << "</td></tr>\n";
        }
    };
    out << "<h2>Recording</h2>\n<table id=\"recording\" class=\"details\">\n";
    row("recorded by",
        text("tool") + (text("toolVersion").empty() ? "" : " " + text("toolVersion")));
    row("file", text("output"));
    row("format", text("format"));
    row("started (UTC)", text("startTimeUtc"));
    if (sidecar.contains("sampleRateHz") && sidecar["sampleRateHz"].is_number()) {
        row("sample rate", num(sidecar["sampleRateHz"].get<double>(), "%.4f") +
                               " Hz (header: " + text("headerSampleRateHz") + " Hz)");
    }
    row("channels", text("channels"));
    if (sidecar.contains("samplesWritten") && sidecar.contains("durationSeconds")) {
        row("length", text("samplesWritten") + " samples per channel, " +
                          num(sidecar["durationSeconds"].is_number()
                                  ? sidecar["durationSeconds"].get<double>()
                                  : 0.0,
                              "%.3f") +
                          " s");
    }
    row("module", text("moduleDescription") + " " + text("moduleSerial"));
    if (sidecar.contains("register1") && sidecar["register1"].is_number_unsigned()) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%02X", sidecar["register1"].get<unsigned>());
        row("ADC register 1", hex);
    }
    row("ended by", text("endedBy"));
    row("error", text("error"));
    row("bytes received", text("bytesReceived"));
    row("raw stream kept in", text("rawOutput"));
    const nlohmann::json losses = sidecar.contains("losses") && sidecar["losses"].is_array()
                                      ? sidecar["losses"]
                                      : nlohmann::json::array();
    row("losses", losses.empty() ? "none" : std::to_string(losses.size()) + " (below)");
    static const char* const known[] = {"tool",
                                        "toolVersion",
                                        "output",
                                        "format",
                                        "startTimeUtc",
                                        "sampleRateHz",
                                        "headerSampleRateHz",
                                        "channels",
                                        "samplesWritten",
                                        "durationSeconds",
                                        "moduleDescription",
                                        "moduleSerial",
                                        "register1",
                                        "endedBy",
                                        "error",
                                        "bytesReceived",
                                        "rawOutput",
                                        "losses",
                                        "leadingBytesSkipped",
                                        "hostRingOverflowBytes"};
    for (const auto& item : sidecar.items()) {
        const std::string& key = item.key();
        if (std::find_if(std::begin(known), std::end(known),
                         [&key](const char* k) { return key == k; }) == std::end(known)) {
            const nlohmann::json& v = item.value();
            row(key, v.is_string() ? v.get<std::string>() : v.dump());
        }
    }
    out << "</table>\n";
    if (!losses.empty()) {
        out << "<table id=\"losses\">\n<tr><th>at sample</th><th>cause</th><th>bytes "
               "discarded</th><th>bytes missing</th></tr>\n";
        for (const nlohmann::json& l : losses) {
            const auto field = [&](const char* key) {
                return l.is_object() && l.contains(key) && !l[key].is_null()
                           ? (l[key].is_string() ? l[key].get<std::string>() : l[key].dump())
                           : std::string("unknown");
            };
            out << "<tr><td>" << escape(field("sampleIndex")) << "</td><td>"
                << escape(field("cause")) << "</td><td>" << escape(field("bytesDiscarded"))
                << "</td><td>" << escape(field("bytesMissing")) << "</td></tr>\n";
        }
        out << "</table>\n";
    }
}

// A file of the plotting code, inline, inside a CDATA section that the script or style ignores
// (the page stays well-formed XML).
void embedAsset(std::ostream& out, const char* name, bool script) {
    const util::EmbeddedFile* asset = util::findFile(plots::files(), name);
    if (asset == nullptr) {
        return;
    }
    if (script) {
        out << "<script>//<![CDATA[\n" << asset->data << "\n//]]></script>\n";
    } else {
        out << "<style>/*<![CDATA[*/\n" << asset->data << "\n/*]]>*/</style>\n";
    }
}

// The spectra drawn by the live page's plotting code: each channel's bins (the highest of each
// group where there are more than the plot can show), its tone markers and its noise floor, on
// the same scale as the SVG spectra.
void interactiveSpectra(std::ostream& out, const Analysis& a) {
    constexpr std::size_t maxPoints = 16384;
    nlohmann::json channels = nlohmann::json::array();
    double hzPerPoint = a.binHz;
    for (std::size_t c = 0; c < a.channels.size(); ++c) {
        const std::vector<double>& s = a.spectra[c];
        const ChannelFigures& f = a.channels[c];
        const auto level = [&](double power) {
            return 10.0 * std::log10(std::max(power * a.enbwBins / 0.5, 1e-30));
        };
        const std::size_t group = std::max<std::size_t>(1, (s.size() + maxPoints - 1) / maxPoints);
        hzPerPoint = a.binHz * static_cast<double>(group);
        nlohmann::json levels = nlohmann::json::array();
        double top = 0;
        for (std::size_t k = 0; k < s.size(); k += group) {
            const auto first = s.begin() + static_cast<std::ptrdiff_t>(k);
            const auto last =
                s.begin() + static_cast<std::ptrdiff_t>(std::min(k + group, s.size()));
            const double v = level(*std::max_element(first, last));
            top = std::max(top, std::ceil(v / 10) * 10);
            levels.push_back(std::round(v * 100) / 100);
        }
        const double floorLevel = f.noisePerBin > 0 ? level(f.noisePerBin) : -200.0;
        nlohmann::json marks = nlohmann::json::array();
        if (f.tone && f.fundamentalHz && f.fundamentalDbfs) {
            marks.push_back({{"hz", *f.fundamentalHz}, {"label", "F"}});
            for (const HarmonicFigure& h : f.harmonics) {
                if (h.dbc) {
                    marks.push_back({{"hz", h.hz}, {"label", "H" + std::to_string(h.order)}});
                }
            }
        }
        channels.push_back(
            {{"channel", f.channel},
             {"levels", levels},
             {"y0", std::max(-240.0, std::floor((floorLevel - 20) / 20) * 20)},
             {"y1", top},
             {"noise", f.noisePerBin > 0 ? nlohmann::json(floorLevel) : nlohmann::json(nullptr)},
             {"marks", marks}});
    }
    const nlohmann::json data = {{"hzPerPoint", hzPerPoint},
                                 {"window", windowName(a.settings.window)},
                                 {"channels", channels}};
    embedAsset(out, "uPlot.min.css", false);
    embedAsset(out, "uPlot.iife.min.js", true);
    embedAsset(out, "plots.js", true);
    // Numbers and plain names only: nothing in it an XML parser would read as markup.
    out << "<script type=\"application/json\" id=\"spectra-data\">" << data.dump() << "</script>\n"
        << "<script>//<![CDATA[\n"
           "(function () {\n"
           "  var d = JSON.parse(document.getElementById('spectra-data').textContent);\n"
           "  var host = document.getElementById('spectra-interactive');\n"
           "  d.channels.forEach(function (c) {\n"
           "    var el = document.createElement('div');\n"
           "    el.id = 'uplot-spectrum-' + c.channel;\n"
           "    host.appendChild(el);\n"
           "    var x = c.levels.map(function (v, i) { return i * d.hzPerPoint; });\n"
           "    var colour = AdcPlots.palette[c.channel % AdcPlots.palette.length];\n"
           "    AdcPlots.spectrum(el, {\n"
           "      title: 'Channel ' + c.channel + ' (dBFS, window ' + d.window + ')',\n"
           "      channels: [c.channel], width: 900, height: 320, yRange: [c.y0, c.y1],\n"
           "      yLabel: 'level (dBFS)', data: [x, c.levels],\n"
           "      marks: function () { return c.marks.map(function (m) {\n"
           "        return {hz: m.hz, label: m.label, color: colour, dash: m.label !== 'F'}; }); "
           "},\n"
           "      levels: function () { return c.noise === null ? [] : [{db: c.noise, color: "
           "'#555555',\n"
           "        label: 'mean noise per bin ' + c.noise.toFixed(1) + ' dBFS'}]; }\n"
           "    });\n"
           "  });\n"
           "  document.getElementById('spectra-static').style.display = 'none';\n"
           "})();\n"
           "//]]></script>\n";
}

} // namespace

void writeHtml(const Analysis& a, const Source& source,
               const std::vector<std::vector<double>>& samples, std::ostream& out) {
    const Settings& s = a.settings;
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n"
        << "<title>ADC analysis: " << escape(source.file) << "</title>\n"
        << "<style>body{font-family:sans-serif;margin:24px;color:#222}"
           "table{border-collapse:collapse;font-size:12px}"
           "th,td{border:1px solid #bbb;padding:3px 6px;text-align:right}"
           "th{background:#f0f0f0}svg{display:block;margin:8px 0 16px}"
           ".note{color:#a00000}</style>\n"
        << "</head>\n<body>\n<h1>ADC analysis</h1>\n<p>" << escape(source.file) << ": "
        << escape(source.container) << ", " << escape(source.sampleFormat) << ", "
        << a.channels.size() << (a.channels.size() == 1 ? " channel at " : " channels at ")
        << num(s.sampleRateHz, "%.4f") << " Hz (from the " << rateOrigin(s, source) << "). FFT of "
        << s.fftSize << " samples, " << s.records << " averaged, from sample " << source.firstFrame
        << "; window " << windowName(s.window) << " (noise bandwidth " << num(a.enbwBins, "%.3f")
        << " bins); bin " << num(a.binHz, "%.4f") << " Hz.</p>\n";
    if (source.sidecar.is_object()) {
        recordingTable(out, source.sidecar);
    }

    for (const std::string& note : source.notes) {
        out << "<p class=\"note\">Note: " << escape(note) << "</p>\n";
    }
    for (const ChannelFigures& f : a.channels) {
        if (f.clippedSamples > 0) {
            out << "<p class=\"note\">Channel " << f.channel << " clips: " << f.clippedSamples
                << " samples at full scale. Its figures describe the clipped signal.</p>\n";
        }
        for (const std::string& note : f.notes) {
            out << "<p class=\"note\">Channel " << f.channel << ": " << escape(note) << ".</p>\n";
        }
    }
    out << "<h2>Figures</h2>\n<table id=\"figures\">\n<tr><th>channel</th><th>DC dBFS</th>"
           "<th>RMS dBFS</th><th>peak dBFS</th><th>fundamental Hz</th><th>fundamental dBFS</th>"
           "<th>SNR dB</th><th>THD dB</th><th>THD+N dB</th><th>SINAD dB</th><th>SFDR dB</th>"
           "<th>ENOB bits</th><th>noise dBFS</th><th>noise RMS codes</th>"
           "<th>dynamic range dB</th><th>clipped samples</th></tr>\n";
    for (const ChannelFigures& f : a.channels) {
        out << "<tr><td>" << f.channel << "</td><td>" << fig(f.dcDbfs) << "</td><td>"
            << fig(f.rmsDbfs) << "</td><td>" << fig(f.peakDbfs) << "</td><td>"
            << fig(f.fundamentalHz, "%.4f") << "</td><td>" << fig(f.fundamentalDbfs) << "</td><td>"
            << fig(f.snrDb) << "</td><td>" << (f.thdIsBound ? "&lt;" : "") << fig(f.thdDb)
            << "</td><td>" << fig(f.thdnDb) << "</td><td>" << fig(f.sinadDb) << "</td><td>"
            << fig(f.sfdrDb) << "</td><td>" << fig(f.enobBits) << "</td><td>" << fig(f.noiseDbfs)
            << "</td><td>" << fig(f.noiseRmsCodes, "%.1f") << "</td><td>" << fig(f.dynamicRangeDb)
            << "</td><td>" << f.clippedSamples << "</td></tr>\n";
    }
    out << "</table>\n<p>Levels relative to a full-scale sine (0 dBFS). Noise: every bin but DC, "
           "the fundamental and harmonics 2 to 9, integrated over the band. THD counts the "
           "harmonics that stand clearly above the noise; &lt;: none does, and THD is below the "
           "bound given. n/a: does not apply (no tone, or an all-zero channel).</p>\n";

    out << "<h2>Spectra</h2>\n<p>Drag across a spectrum to zoom in, double-click to zoom out; "
           "the cursor reads the level at each frequency.</p>\n<div id=\"spectra-interactive\"/>\n"
           "<div id=\"spectra-static\">\n";
    for (std::size_t c = 0; c < a.channels.size(); ++c) {
        spectrumPlot(out, a, c);
    }
    out << "</div>\n";
    interactiveSpectra(out, a);
    out << "<h2>Time domain</h2>\n";
    timePlot(out, a, samples);
    out << "<h2>Histogram of an idle channel</h2>\n";
    histogramPlot(out, a, samples);
    out << "<h2>Crosstalk</h2>\n";
    crosstalkPlot(out, a);
    out << "<h2>Sine fits</h2>\n";
    sineFitSection(out, a, samples);
    out << "</body>\n</html>\n";
}

} // namespace analyse
