// The HTML report: one page, well-formed XML (so that any XML parser reads it), nothing fetched
// from elsewhere. The spectra are drawn by the bench's plotting code, the live page's too (uPlot
// and plots.js of src/plots, embedded whole), zoomable and read with a cursor; without scripts the
// page shows the same spectra as inline SVG, as it shows every other plot.
#include "analyse/report.h"

#include "analyse/series.h"
#include "plots/plots.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace analyse {

namespace {

constexpr const char* palette[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd",
                                   "#ff7f0e", "#17becf", "#8c564b", "#e377c2"};

// Colours repeat after the eight of the palette: channel 8 is drawn in channel 0's blue. The plots
// here take their colour from the channel number, so a channel keeps its colour throughout the
// page.
const char* colour(std::size_t channel) {
    return palette[channel % std::size(palette)];
}

// Makes text fit for element content and for attributes in double quotes. An apostrophe passes
// unchanged, so a value in a single-quoted attribute would need more than this. Text that already
// holds entities must not come through here, or its ampersands would be escaped a second time.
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

// The format must take exactly one double. snprintf returns the length it needed, so a result of
// 48 or more means the text was cut; the number is then written again in six significant digits.
// With "%.1f", 1e60 needs 63 characters and comes out as 1e+60 instead of a truncated run of
// digits, which would read as another number.
std::string num(double v, const char* format = "%.1f") {
    char text[48];
    if (std::snprintf(text, sizeof text, format, v) >= static_cast<int>(sizeof text)) {
        std::snprintf(text, sizeof text, "%.6g", v);
    }
    return text;
}

// An empty figure prints as n/a, so a figure that does not apply cannot be mistaken for a zero in
// a table.
std::string fig(const std::optional<double>& v, const char* format = "%.2f") {
    return v ? num(*v, format) : "n/a";
}

// A plot area inside an SVG of the given size, with margins for the axes' labels.
struct Plot {
    // The sizes are in SVG units and the margins are taken off them: the defaults leave a drawing
    // area of 900 - 64 - 16 = 820 by 260 - 24 - 44 = 192. Callers change these and the data ranges
    // before openSvg, since the size is written into the opening tag.
    double width = 900, height = 260;
    double left = 64, right = 16, top = 24, bottom = 44;
    double x0 = 0, x1 = 1, y0 = 0, y1 = 1; // data ranges

    // Linear map from data to SVG units, without clamping: a value outside the range lands outside
    // the frame unless the caller clamps it. x0 and x1 must differ, or this divides by zero. With
    // the defaults, 0.5 falls at 64 + 0.5 * 820 = 474.
    double x(double v) const { return left + (v - x0) / (x1 - x0) * (width - left - right); }
    // SVG's y grows downwards, so the larger data value has the smaller coordinate: with the
    // defaults y0 is at 216 and y1 at 24. That is why callers clamp with p.y(p.y1) as the lower
    // limit and p.y(p.y0) as the upper one.
    double y(double v) const {
        return height - bottom - (v - y0) / (y1 - y0) * (height - top - bottom);
    }
};

// Leaves the svg element open: the caller draws into it and must write the closing tag itself. The
// title is escaped here, but the id is written as given, so it has to be a plain name that is
// unique on the page.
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
    // A step of 0 is a valid answer for the callers: ticks() returns nothing for it and the plot
    // is drawn without grid lines on that axis.
    if (!std::isfinite(raw) || !(raw > 0) || !std::isnormal(raw)) {
        return 0;
    }
    // The power of ten at or below the raw step, which is then rounded up to 1, 2, 5 or 10 times
    // that power. A span of 24000 with a count of 10 gives raw 2400 and power 1000; 1000 and 2000
    // are too small, so the step is 5000. Rounding up keeps the number of lines near or below the
    // count asked for.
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
    // The comparisons are written negated so that a NaN step or quotient also ends here. The
    // quotient is checked before the loop, so a step that is tiny against the range yields no
    // ticks rather than thousands.
    if (!(step > 0) || !std::isfinite(low) || !std::isfinite(high) ||
        !((high - low) / step <= most)) {
        return values;
    }
    // Ticks are whole multiples of the step, not offsets from the low end: from -215 with a step
    // of 20, first is -10 and the ticks start at -200. Each is computed from its own index, so
    // rounding errors do not add up along the axis as they would with repeated addition.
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
    // The grid is written before the caller's curves, and SVG paints in document order, so the
    // curves lie on top of it. Both ends of each line come from the plot's own ranges, which must
    // therefore be final before this is called.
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
        // A tick that should be zero can come out as a minute value or as negative zero, which
        // would print as -0 or as a long exponent. Anything below a millionth of a millionth of
        // the step is therefore written as plain 0.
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

// A second tone beside the fundamental and its intermodulation products that stand above the
// noise: frequency, level in dBFS and label.
std::vector<std::tuple<double, double, std::string>> imdMarks(const ChannelFigures& f) {
    std::vector<std::tuple<double, double, std::string>> marks;
    if (!f.imd) {
        return marks;
    }
    const Intermodulation& m = *f.imd;
    // The fundamental has its own marker, so only the other tone of the pair is added here. Which
    // of the two that is depends on which was stronger, hence the comparison of bins rather than
    // an assumption that f1 is the fundamental.
    if (m.f1Bin == f.fundamentalBin) {
        marks.emplace_back(m.f2Hz, m.f2Dbfs, "f2 " + num(m.f2Hz, "%.2f") + " Hz");
    } else {
        marks.emplace_back(m.f1Hz, m.f1Dbfs, "f1 " + num(m.f1Hz, "%.2f") + " Hz");
    }
    for (const ImdProduct& p : m.products) {
        // A product without a level has no height to be drawn at, so it is left out of the
        // markers; the product table still lists it with its bound.
        if (p.dbfs) {
            marks.emplace_back(p.hz, *p.dbfs, p.label);
        }
    }
    return marks;
}

// The channels with two tones: their shape and combined figures, then every product.
void intermodulationTables(std::ostream& out, const Analysis& a) {
    // Without a two-tone channel the whole section is left out, heading included, instead of
    // showing empty tables.
    if (std::none_of(a.channels.begin(), a.channels.end(),
                     [](const ChannelFigures& f) { return f.imd.has_value(); })) {
        return;
    }
    // Returns finished markup: the less-than sign is already an entity, so the result goes
    // straight to the stream and must not pass through escape().
    const auto figure = [](const ImdFigure& f) {
        return std::string(f.isBound ? "&lt;" : "") + fig(f.db);
    };
    out << "<h2>Intermodulation</h2>\n<table id=\"intermodulation\">\n<tr><th>channel</th>"
           "<th>test</th><th>f1 Hz</th><th>f1 dBFS</th><th>f2 Hz</th><th>f2 dBFS</th>"
           "<th>2nd order dB</th><th>3rd order dB</th><th>total dB</th></tr>\n";
    for (const ChannelFigures& f : a.channels) {
        if (!f.imd) {
            continue;
        }
        const Intermodulation& m = *f.imd;
        // The test kind decides which members are read: md2, md3 and mdTotal for SMPTE, dfd2 and
        // dfd3 for CCIF. A pair that fits neither still gets its row, with the tones' frequencies
        // and levels but n/a for the combined figures.
        const bool smpte = m.kind == ImdKind::Smpte;
        const bool ccif = m.kind == ImdKind::Ccif;
        out << "<tr><td>" << f.channel << "</td><td>"
            << (smpte  ? "SMPTE/DIN"
                : ccif ? "CCIF"
                       : "neither")
            << "</td><td>" << num(m.f1Hz, "%.4f") << "</td><td>" << num(m.f1Dbfs, "%.2f")
            << "</td><td>" << num(m.f2Hz, "%.4f") << "</td><td>" << num(m.f2Dbfs, "%.2f")
            << "</td><td>"
            << (smpte  ? figure(m.md2)
                : ccif ? figure(m.dfd2)
                       : "n/a")
            << "</td><td>"
            << (smpte  ? figure(m.md3)
                : ccif ? figure(m.dfd3)
                       : "n/a")
            << "</td><td>" << (smpte ? figure(m.mdTotal) : "n/a") << "</td></tr>\n";
    }
    out << "</table>\n<table id=\"imd-products\">\n<tr><th>channel</th><th>product</th>"
           "<th>order</th><th>Hz</th><th>dBFS</th><th>dB</th></tr>\n";
    for (const ChannelFigures& f : a.channels) {
        // The conditional yields a temporary vector, a copy of the products or an empty one, and
        // the range-for keeps it alive until the loop ends. A channel without a second tone thus
        // adds no rows and needs no separate test.
        for (const ImdProduct& p : f.imd ? f.imd->products : std::vector<ImdProduct>{}) {
            out << "<tr><td>" << f.channel << "</td><td>" << escape(p.label) << "</td><td>"
                << p.order << "</td><td>" << num(p.hz, "%.2f") << "</td><td>" << fig(p.dbfs)
                << "</td><td>" << (p.belowNoise ? "&lt;" + fig(p.boundDb) : fig(p.db))
                << "</td></tr>\n";
        }
    }
    out << "</table>\n<p>SMPTE/DIN (modulation method): f1 low and 6 to 18 dB above f2, f2 at "
           "least 8 f1; each order sums its two sidebands' amplitudes (2nd: f2 &#177; f1, 3rd: "
           "f2 &#177; 2 f1) relative to f2, the total is the two orders' root-sum-square. CCIF "
           "(difference-frequency method): two tones within 3 dB, f2 - f1 at most f1 / 4; 2nd "
           "order f2 - f1, 3rd order 2 f1 - f2 and 2 f2 - f1 (amplitudes summed), relative to "
           "the sum of the two tones' amplitudes. &lt;: below the noise, at most the figure "
           "given.</p>\n";
}

void spectrumPlot(std::ostream& out, const Analysis& a, std::size_t c) {
    const std::vector<double>& s = a.spectra[c];
    const ChannelFigures& f = a.channels[c];
    // Bins read as tones do: a tone on a bin shows at its level in dBFS.
    const auto level = [&](double power) {
        // The lower limit of 1e-30 keeps the logarithm finite for an empty bin, which then reads
        // -300 dB, below the lowest axis limit, and is clamped to the frame when drawn. A bin
        // holding 0.5 / enbwBins reads 0 dBFS.
        return 10.0 * std::log10(std::max(power * a.enbwBins / 0.5, 1e-30));
    };
    Plot p;
    p.x1 = a.settings.sampleRateHz / 2;
    const double floorLevel = f.noisePerBin > 0 ? level(f.noisePerBin) : -200.0;
    // The lower limit is at least 20 dB under the noise floor, rounded down to a multiple of 20 to
    // match the grid step, and not below -240. A floor of -152 gives -172 and so -180; a channel
    // with no noise figure starts from -200 and gets -220.
    p.y0 = std::max(-240.0, std::floor((floorLevel - 20) / 20) * 20);
    p.y1 = 0;
    // The top is 0 dBFS unless a bin is higher, and then rises in steps of 10 dB: a peak of 3.2
    // dBFS moves it to 10, so an overdriven tone is not cut off.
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
        // Integer arithmetic splits the bins into adjoining ranges without gaps or overlaps: 32769
        // bins over 820 columns give the first column bins 0 to 38. With fewer bins than columns
        // some ranges would be empty, so last is at least first + 1 and max_element always has a
        // bin to return.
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
    // The markers dereference the fundamental's frequency and level without a test, so they rely
    // on tone being set only when both are present.
    if (f.tone) {
        out << "<g class=\"markers\" font-size=\"11\">\n";
        // The circle is held inside the frame vertically, so a component below the axis still
        // shows at the bottom edge at its right frequency.
        const auto mark = [&](double hz, double dbfs, const std::string& label) {
            const double y = std::clamp(p.y(dbfs), p.y(p.y1), p.y(p.y0));
            out << "<circle cx=\"" << num(p.x(hz)) << "\" cy=\"" << num(y)
                << "\" r=\"4\" fill=\"none\" stroke=\"#000000\"/><text x=\"" << num(p.x(hz) + 5)
                << "\" y=\"" << num(y - 5) << "\">" << escape(label) << "</text>\n";
        };
        mark(*f.fundamentalHz, *f.fundamentalDbfs,
             "F " + num(*f.fundamentalHz, "%.2f") + " Hz " + num(*f.fundamentalDbfs) + " dBFS");
        // Harmonics carry a level relative to the fundamental, so the two are added: a fundamental
        // at -1 dBFS with a harmonic at -100 dBc is marked at -101 dBFS. Those without a measured
        // level get no marker.
        for (const HarmonicFigure& h : f.harmonics) {
            if (h.dbc) {
                mark(h.hz, *f.fundamentalDbfs + *h.dbc, "H" + std::to_string(h.order));
            }
        }
        for (const auto& [hz, dbfs, label] : imdMarks(f)) {
            mark(hz, dbfs, label);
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
        // The lowest fundamental has the longest period and so sets the length. At 48000 Hz, a
        // 1000 Hz tone needs 192 samples and the 256 stand; 50 Hz needs 3840; 20 Hz would need
        // 9600 and is held to 4096.
        const double periods = f.tone ? 4 * a.settings.sampleRateHz / *f.fundamentalHz : 0.0;
        if (periods > static_cast<double>(length)) {
            // The size is compared as a double before the conversion, because a tone of very low
            // frequency could give a number of samples too large for the integer type.
            length = periods < 4096 ? static_cast<std::size_t>(periods) : 4096;
        }
    }
    // Only the first channel's length is looked at, and the loops below index the others up to the
    // same limit: the channels must hold equally many samples.
    length = std::min({length, std::size_t{4096}, samples.empty() ? 0 : samples[0].size()});
    double peak = 0;
    for (const auto& ch : samples) {
        for (std::size_t i = 0; i < length; ++i) {
            // Unusable samples are kept out of the scale, since one infinite or huge value would
            // flatten the rest of the trace to a line. They are left out of the curve below as
            // well.
            if (usableSample(ch[i])) {
                peak = std::max(peak, std::fabs(ch[i]));
            }
        }
    }
    Plot p;
    p.height = 300;
    // Taking at least two samples keeps the range at 1 or more, so the horizontal mapping never
    // divides by zero, even for an empty or one-sample recording.
    p.x1 = static_cast<double>(std::max<std::size_t>(length, 2) - 1);
    // A tenth of headroom above the peak, mirrored below so that zero sits in the middle. Silence
    // would give a range of zero height, so it is drawn at full scale instead.
    p.y1 = peak > 0 ? peak * 1.1 : 1.0;
    p.y0 = -p.y1;
    openSvg(out, p, "time", "Time domain: first " + std::to_string(length) + " samples");
    axes(out, p, niceStep(p.x1, 8), niceStep(2 * p.y1, 6), "sample", "value (full scale = 1)",
         "%.0f", "%.3g");
    for (std::size_t c = 0; c < samples.size(); ++c) {
        out << "<polyline class=\"trace\" fill=\"none\" stroke=\"" << colour(c)
            << "\" stroke-width=\"1\" points=\"";
        // Thins long traces by taking samples at a fixed step, not by peaks: 4096 samples give a
        // step of 3 and some 1366 points, while anything under 2400 is drawn sample by sample.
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

// Over an idle channel's histogram, the Gaussian its samples would follow if they were its noise
// alone: their mean and RMS about it, scaled to the samples each bar of `width` codes holds.
void gaussianOverHistogram(std::ostream& out, const Plot& p, const std::vector<double>& x,
                           double width) {
    // Two passes: the mean first, then the squares of the deviations from it. Summing the raw
    // squares and subtracting the squared mean afterwards would lose digits where a large offset
    // carries a small noise.
    double count = 0;
    double sum = 0;
    for (const double v : x) {
        if (usableSample(v)) {
            sum += v * codesPerFullScale;
            ++count;
        }
    }
    if (count < 2) {
        return;
    }
    const double mean = sum / count;
    double squares = 0;
    for (const double v : x) {
        if (usableSample(v)) {
            squares += (v * codesPerFullScale - mean) * (v * codesPerFullScale - mean);
        }
    }
    const double sigma = std::sqrt(squares / count);
    // Samples that are all equal have no spread, and the curve's formula would divide by zero. The
    // histogram then stands without a Gaussian.
    if (!(sigma > 0) || !std::isfinite(sigma)) {
        return;
    }
    out << "<polyline class=\"gaussian\" fill=\"none\" stroke=\"#000000\" stroke-width=\"1.5\" "
           "points=\"";
    constexpr int points = 240;
    for (int i = 0; i <= points; ++i) {
        const double code = p.x0 + (p.x1 - p.x0) * i / points;
        const double z = (code - mean) / sigma;
        // The normal density times the number of samples times the bar width gives the count
        // expected in a bar centred there, on the same scale as the bars. For 65536 samples, a
        // sigma of 10 codes and one code per bar, the peak is about 2600.
        const double expected =
            count * width * std::exp(-0.5 * z * z) / (sigma * std::sqrt(2 * 3.141592653589793));
        // Since y grows downwards, taking the larger coordinate cuts the curve off at the frame's
        // top edge. This matters when the bars are lower than the Gaussian's peak, because the
        // axis is scaled to the bars.
        out << num(p.x(code)) << ',' << num(std::max(p.y(expected), p.y(p.y1))) << ' ';
    }
    out << "\"/>\n<text x=\"" << num(p.width - p.right - 4) << "\" y=\"" << num(p.top + 14)
        << "\" text-anchor=\"end\" font-size=\"11\">Gaussian of the samples' RMS, sigma "
        << num(sigma, "%.2f") << " codes</text>\n";
}

void histogramPlot(std::ostream& out, const Analysis& a,
                   const std::vector<std::vector<double>>& samples) {
    // The number of channels serves as the value for none found. The first idle channel with an
    // RMS level is taken; one that is all zero has no such level and is passed over.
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
    // The range starts at the first usable sample rather than at code 0. Otherwise a channel with
    // a large offset would get a histogram reaching all the way from zero, with its noise squeezed
    // into a bar or two.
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
    // Rounds the codes per bar up so that there are at most 100 bars. A range of 250 codes gives
    // (250 + 99) / 100 = 3 codes per bar and, below, 249 / 3 + 1 = 84 bars. A narrow range keeps
    // one code per bar.
    const Code width = std::max(Code{1}, (hi - lo + 1 + 99) / 100); // codes per bar
    const std::size_t bars = static_cast<std::size_t>((hi - lo) / width + 1);
    std::vector<std::size_t> counts(bars, 0);
    for (const double v : x) {
        if (usableSample(v)) {
            // Uses the same rounding and the same test for usable samples as the pass that found
            // lo and hi, so the index stays within the bars. Changing one pass without the other
            // could write past the end of counts.
            ++counts[static_cast<std::size_t>((std::llround(v * codesPerFullScale) - lo) / width)];
        }
    }
    Plot p;
    p.height = 280;
    // Half a bar is taken off on the left, as for each bar below, so with one code per bar a bar
    // is centred on its code: code 7 reaches from 6.5 to 7.5.
    p.x0 = static_cast<double>(lo) - 0.5 * static_cast<double>(width);
    p.x1 = static_cast<double>(lo + static_cast<Code>(bars) * width) -
           0.5 * static_cast<double>(width);
    p.y1 = static_cast<double>(*std::max_element(counts.begin(), counts.end())) * 1.1;
    openSvg(out, p, "histogram",
            "Histogram of idle channel " + std::to_string(idle) + " (codes, " +
                std::to_string(width) + " per bar)");
    // Grid lines on the horizontal axis are at least one code apart, so a narrow range does not
    // get labels between codes: three codes would ask for a step of 0.5 and get 1.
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
    out << "</g>\n";
    // Written after the bars so that the curve is painted over them, and with the same width the
    // bars were counted with, as its height depends on it.
    gaussianOverHistogram(out, p, x, static_cast<double>(width));
    out << "</svg>\n";
}

void crosstalkPlot(std::ostream& out, const Analysis& a) {
    // The matrix is taken to be square: each row is indexed up to the number of rows. The plot
    // object serves here for its size and margins alone; the cells are placed by hand and its data
    // ranges stay unused.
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
            // The diagonal stays blank and other cells without a figure show a dash. The two
            // states that carry a level replace both the colour and the text below.
            std::string text = from == to ? "" : "-";
            if (c.state == CrosstalkCell::State::Measured) {
                // -160 dB pale to 0 dB deep red.
                const double t = std::clamp((c.db + 160.0) / 160.0, 0.0, 1.0);
                // Seven characters and the terminator fit easily. The position t is clamped to
                // 0..1, which keeps green within 35 to 235 and blue within 20 to 220, so each
                // takes two hex digits. At -80 dB t is 0.5 and the colour is #ff8778.
                char rgb[16];
                std::snprintf(rgb, sizeof rgb, "#%02x%02x%02x", 255,
                              static_cast<int>(235 - 200 * t), static_cast<int>(220 - 200 * t));
                fill = rgb;
                text = num(c.db);
            } else if (c.state == CrosstalkCell::State::BelowNoise) {
                fill = "#f8f8ff";
                // The level of this state is an upper bound, hence the less-than sign and the
                // coarser rounding. It is put in as an entity because the text is written to the
                // cell without escaping.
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

// The transfer function against the reference: gain, phase and coherence of every other channel
// against frequency, one plot each, the channels in their colours. The gain's scale spans the
// bins the coherence trusts; values beyond it are drawn at its edge.
void transferPlots(std::ostream& out, const TransferFunction& t, double sampleRateHz) {
    out << "<h2>Transfer function against channel " << t.reference << "</h2>\n";
    // The notes come before the test for channels, so when no transfer function could be plotted
    // the page still says what the notes have to tell.
    for (const std::string& note : t.notes) {
        out << "<p class=\"note\">Transfer function: " << escape(note) << ".</p>\n";
    }
    if (t.channels.empty()) {
        return;
    }
    out << "<p>H1 estimate: " << t.segments << " segments of " << t.settings.segmentSize
        << " samples overlapping by half, window " << transferWindowName(t.settings.window)
        << ". Gain 20 log10 |H|, phase arg H wrapped to (-180, 180] degrees (negative: the "
           "channel lags), coherence |Sxy|^2 / (Sxx Syy).</p>\n";
    double low = HUGE_VAL;
    double high = -HUGE_VAL;
    // At most two passes: the first looks at gains whose coherence is high enough; the second
    // takes any gain, and runs only when the first found none. Bins of poor coherence can hold
    // wild gains that would otherwise stretch the axis.
    for (const bool trusted : {true, false}) {
        for (const ChannelTransfer& c : t.channels) {
            for (std::size_t k = 0; k < c.gainDb.size(); ++k) {
                if (c.gainDb[k] &&
                    (!trusted || (c.coherence[k] && *c.coherence[k] > coherentAbove))) {
                    low = std::min(low, *c.gainDb[k]);
                    high = std::max(high, *c.gainDb[k]);
                }
            }
        }
        if (low <= high) {
            break;
        }
    }
    // With no gain at all the limits are still infinite. Zero for both gives a plain axis from -1
    // to 1 dB instead of infinite coordinates.
    if (!(low <= high)) {
        low = high = 0;
    }
    const double middle = (low + high) / 2;
    // Slightly more than half the range on either side of the middle leaves a margin of 5 % at
    // each end: gains from -6 to 0 dB give an axis from -6.3 to 0.3. The minimum of 1 dB keeps
    // tiny differences between well matched channels from being blown up to full height.
    const double spread = std::max(1.0, (high - low) * 0.55);
    // What differs between the three plots, so that one loop can draw them. The member pointer
    // picks the vector of the channel to plot, and wraps marks the one whose values go round at
    // 180 degrees.
    struct Panel {
        const char* id;
        const char* title;
        const char* label;
        double y0, y1, step;
        std::vector<std::optional<double>> ChannelTransfer::*values;
        bool wraps;
    };
    const Panel panels[] = {
        {"transfer-gain", "Gain against the reference (dB)", "gain (dB)", middle - spread,
         middle + spread, niceStep(2 * spread, 6), &ChannelTransfer::gainDb, false},
        {"transfer-phase", "Phase against the reference (degrees)", "phase (degrees)", -180, 180,
         60, &ChannelTransfer::phaseDeg, true},
        {"transfer-coherence", "Coherence with the reference", "coherence", 0, 1, 0.2,
         &ChannelTransfer::coherence, false},
    };
    for (const Panel& panel : panels) {
        Plot p;
        p.x1 = sampleRateHz / 2;
        p.y0 = panel.y0;
        p.y1 = panel.y1;
        openSvg(out, p, panel.id, panel.title);
        axes(out, p, niceStep(p.x1, 10), panel.step, "frequency (Hz)", panel.label, "%.0f", "%.3g");
        for (const ChannelTransfer& c : t.channels) {
            const std::vector<std::optional<double>>& v = c.*panel.values;
            // Rounded up so that a curve has at most 2000 points: 32769 bins give a stride of 17
            // and 1928 points. The values at those bins are drawn as they are, without averaging
            // or peak search.
            const std::size_t stride = std::max<std::size_t>(1, (v.size() + 1999) / 2000);
            out << "<path class=\"transfer\" fill=\"none\" stroke=\"" << colour(c.channel)
                << "\" stroke-width=\"1\" d=\"";
            bool drawing = false;
            // The value drawn before, for telling a wrap from a real change: going from 179 to
            // -179 degrees is a difference of 358, so the pen is lifted rather than drawing a
            // stroke across the whole plot for a change of 2 degrees.
            double last = 0;
            for (std::size_t k = 0; k < v.size(); k += stride) {
                // A bin without a value ends the line, and the next one that has a value starts a
                // new piece. Joining them would suggest values in between that were not measured.
                if (!v[k]) {
                    drawing = false;
                    continue;
                }
                // A wrapped phase that jumps a half turn starts a new line.
                const bool jump = panel.wraps && drawing && std::fabs(*v[k] - last) > 180;
                out << (drawing && !jump ? 'L' : 'M') << num(p.x(c.frequencyHz[k])) << ','
                    << num(std::clamp(p.y(*v[k]), p.y(p.y1), p.y(p.y0))) << ' ';
                drawing = true;
                last = *v[k];
            }
            out << "\"/>\n<text x=\"" << num(p.left + 8 + 60 * static_cast<double>(c.channel))
                << "\" y=\"16\" font-size=\"11\" fill=\"" << colour(c.channel) << "\">ch "
                << c.channel << "</text>\n";
        }
        out << "</svg>\n";
    }
}

// A fit's residual, decimated to the least and the largest value in each pixel column, as a
// band: against time (sample number) and against the tone's phase, 0 to 360 degrees.
void residualPlots(std::ostream& out, const Analysis& a, std::size_t c,
                   const std::vector<double>& residual) {
    // The fit is dereferenced without a test: the caller must pass only a channel that has one,
    // together with the residual of that same fit.
    const SineFit& fit = a.channels[c].sineFit->fit;
    constexpr std::size_t columns = 800;
    double peak = 0;
    for (const double r : residual) {
        peak = std::max(peak, std::fabs(r));
    }
    const double scale = codesPerFullScale;
    const double n = static_cast<double>(residual.size());
    // The phase is counted in turns, with long double because the whole turns pile up over a long
    // recording and only the fraction is used. The more digits go to the whole part, the fewer are
    // left for the position within the turn.
    const long double turnsPerSample =
        static_cast<long double>(fit.frequencyHz) / a.settings.sampleRateHz;
    const long double phaseTurns = fit.phaseRad / (2 * std::numbers::pi_v<long double>);
    for (const bool byPhase : {false, true}) {
        // The limits start out reversed, low above high, and remain so in a column no sample falls
        // into. The drawing loops below use that to skip such columns.
        std::vector<double> low(columns, HUGE_VAL);
        std::vector<double> high(columns, -HUGE_VAL);
        for (std::size_t i = 0; i < residual.size(); ++i) {
            double at = static_cast<double>(i) / n;
            if (byPhase) {
                const long double turns = turnsPerSample * static_cast<long double>(i) + phaseTurns;
                // Keeps the fraction of a turn; floor rather than truncation also brings a
                // negative phase into range, -0.25 becoming 0.75. A 1000 Hz tone at 48000 Hz with
                // phase 0 has made 1.25 turns at sample 60, so that sample is plotted at a quarter
                // turn, 90 degrees.
                at = static_cast<double>(turns - std::floor(turns));
            }
            // A fraction just under 1 can round up to exactly 1 when it becomes a double, which
            // would give column 800. The minimum puts it in the last column.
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
        // Places a column at its middle, hence the added half. Both halves of the outline use it,
        // so the upper and lower edges line up.
        const auto x = [&](std::size_t col) {
            return p.x((static_cast<double>(col) + 0.5) / columns * p.x1);
        };
        for (std::size_t col = 0; col < columns; ++col) {
            if (high[col] >= low[col]) {
                out << num(x(col)) << ',' << num(p.y(high[col])) << ' ';
            }
        }
        // The outline runs along the maxima from left to right and returns along the minima, which
        // closes the polygon into a band. The index is unsigned, so it is tested before it is
        // decremented: this visits columns 799 down to 0 without wrapping round.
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
    // The table's heading is already written when it turns out whether a channel has a fit.
    // Without one, the text below says so, and neither matching nor residuals follow.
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
    // Matching compares channels, so a single entry has nothing to be set against and the table is
    // left out. By the formula printed here, a channel at -0.36 degrees at 1000 Hz has a delay of
    // 0.36 / 360000 s, that is 1000 ns, and lags.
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
    // One buffer is handed to each channel's residual in turn and plotted at once, before the next
    // channel's fit replaces its contents.
    std::vector<double> residual;
    for (const ChannelFigures& f : a.channels) {
        // The channel number is used as an index, into the samples here and into the analysis's
        // channels in residualPlots, so a channel must stand at the position its number says.
        if (f.sineFit && f.channel < samples.size()) {
            sineFitResidual(samples[f.channel], f.sineFit->fit, a.settings.sampleRateHz, residual);
            residualPlots(out, a, f.channel, residual);
        }
    }
}

// The recorder's sidecar as a table a reader takes in at a glance; keys it does not know are
// listed at the end as they are.
void recordingTable(std::ostream& out, const nlohmann::json& sidecar) {
    // An absent key and a null both give an empty text, which row() then leaves out. Strings are
    // returned without their JSON quotes; numbers, arrays and objects are returned as JSON text.
    const auto text = [&](const char* key) -> std::string {
        if (!sidecar.contains(key) || sidecar[key].is_null()) {
            return "";
        }
        const nlohmann::json& v = sidecar[key];
        return v.is_string() ? v.get<std::string>() : v.dump();
    };
    // Both label and value are escaped here, so callers pass plain text. This matters for the
    // unknown keys at the end, whose names come from the sidecar too.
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
    // The type is checked before the conversion because asking the JSON library for a number from
    // a string throws, and a sidecar edited by hand would then end the whole report.
    if (sidecar.contains("sampleRateHz") && sidecar["sampleRateHz"].is_number()) {
        row("sample rate", num(sidecar["sampleRateHz"].get<double>(), "%.4f") +
                               " Hz (header: " + text("headerSampleRateHz") + " Hz)");
    }
    row("channels", text("channels"));
    if (sidecar.contains("samplesWritten") && sidecar.contains("durationSeconds")) {
        // The duration is converted only when it is a number; otherwise the row still gives the
        // samples and shows 0.000 s.
        row("length", text("samplesWritten") + " samples per channel, " +
                          num(sidecar["durationSeconds"].is_number()
                                  ? sidecar["durationSeconds"].get<double>()
                                  : 0.0,
                              "%.3f") +
                          " s");
    }
    row("module", text("moduleDescription") + " " + text("moduleSerial"));
    // Only an unsigned integer is shown as a register value, in at least two hex digits: 5 reads
    // 0x05. The buffer has room for the prefix and the eight digits of a 32-bit value.
    if (sidecar.contains("register1") && sidecar["register1"].is_number_unsigned()) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%02X", sidecar["register1"].get<unsigned>());
        row("ADC register 1", hex);
    }
    row("ended by", text("endedBy"));
    row("error", text("error"));
    row("bytes received", text("bytesReceived"));
    row("raw stream kept in", text("rawOutput"));
    // Anything but an array is treated as no losses, so the tests for emptiness and the loop below
    // need not ask for the type again.
    const nlohmann::json losses = sidecar.contains("losses") && sidecar["losses"].is_array()
                                      ? sidecar["losses"]
                                      : nlohmann::json::array();
    row("losses", losses.empty() ? "none" : std::to_string(losses.size()) + " (below)");
    // Keys that the closing loop must not list. A row added above needs its key here as well, or
    // the value appears twice. The last two entries have no row in this table, so being named here
    // keeps them off it.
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
        // The comparison has a std::string on one side, so it compares characters. Comparing two
        // char pointers would compare addresses.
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
            // Unlike text() above, this gives the word unknown for an absent or null field, and
            // for an entry that is not an object, so that a loss keeps its row with each cell
            // filled.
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
    // A file that is not among the embedded ones is skipped quietly. The page stays complete, as
    // the static SVG spectra do not depend on it.
    if (asset == nullptr) {
        return;
    }
    if (script) {
        // The slashes hide the CDATA marks from JavaScript, and the comment signs below do so for
        // CSS, while an XML parser takes the content as plain text. An embedded file must not
        // contain the sequence that ends a CDATA section, or the markup would break at that point.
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
        // Rounded up so that no channel exceeds the limit: 32769 bins give groups of (32769 +
        // 16383) / 16384 = 3 and 10923 points. Taking the highest bin of each group keeps narrow
        // peaks, which an average would lower.
        const std::size_t group = std::max<std::size_t>(1, (s.size() + maxPoints - 1) / maxPoints);
        // One spacing is sent for the whole page and the last channel's value stands, so the
        // spectra must be of equal length. The script computes each point's frequency from its
        // index and this spacing, which places a group at its first bin.
        hzPerPoint = a.binHz * static_cast<double>(group);
        nlohmann::json levels = nlohmann::json::array();
        double top = 0;
        for (std::size_t k = 0; k < s.size(); k += group) {
            const auto first = s.begin() + static_cast<std::ptrdiff_t>(k);
            const auto last =
                s.begin() + static_cast<std::ptrdiff_t>(std::min(k + group, s.size()));
            const double v = level(*std::max_element(first, last));
            top = std::max(top, std::ceil(v / 10) * 10);
            // Two decimals are plenty for a plot and keep the embedded data short, since there can
            // be thousands of levels per channel.
            levels.push_back(std::round(v * 100) / 100);
        }
        const double floorLevel = f.noisePerBin > 0 ? level(f.noisePerBin) : -200.0;
        nlohmann::json marks = nlohmann::json::array();
        if (f.tone && f.fundamentalHz && f.fundamentalDbfs) {
            // The markers carry a frequency and a label but no level. The script below draws a
            // marker labelled F with a solid line and the others dashed, so that label has to stay
            // the same on both sides.
            marks.push_back({{"hz", *f.fundamentalHz}, {"label", "F"}});
            for (const HarmonicFigure& h : f.harmonics) {
                if (h.dbc) {
                    marks.push_back({{"hz", h.hz}, {"label", "H" + std::to_string(h.order)}});
                }
            }
            for (const auto& [hz, dbfs, label] : imdMarks(f)) {
                marks.push_back({{"hz", hz}, {"label", label}});
            }
        }
        // The noise level is null when there is none, which the script tests before it adds the
        // line. The lower limit is computed as in spectrumPlot; a change to one needs the same
        // change in the other.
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
    // The order matters: the plotting library first, then the code built on it, then the inline
    // script that calls both. That script hides the static spectra as its very last step, so if
    // anything before it throws, the SVG versions remain visible.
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

// The figures of --every against time: one plot per figure, a line per channel, the blocks
// left out shaded grey.
void seriesPlots(std::ostream& out, const Series& s) {
    out << "<h2>Figures over the recording</h2>\n<p>Every " << num(s.blockSeconds, "%.6g")
        << " s: blocks of " << s.blockSamples << " samples from the file's start, each measured "
        << "on the averaged spectrum of its first " << s.recordsPerBlock
        << " FFT records; phase against "
        << (s.reference ? "channel " + std::to_string(*s.reference) : std::string("no channel"))
        << " (a three-parameter fit at its frequency). " << s.blocks.size() << " blocks measured, "
        << s.skipped.size() << " left out (shaded).</p>\n";
    // Describes one plot. Offset in codes is a plain number in the block's figures while the
    // others are optional, so no member pointer fits it; a null pointer stands for it, and value()
    // below wraps it.
    struct Figure {
        const char* id;
        const char* label;
        std::optional<double> SeriesChannel::*member; // empty: DC in codes
        double minSpan;                               // a flat line stays flat
    };
    const Figure figures[] = {
        {"series-level", "level (dBFS)", &SeriesChannel::levelDbfs, 0.1},
        {"series-frequency", "frequency (Hz)", &SeriesChannel::frequencyHz, 1e-3},
        {"series-snr", "SNR (dB)", &SeriesChannel::snrDb, 1},
        {"series-thd", "THD (dB)", &SeriesChannel::thdDb, 1},
        {"series-dc", "offset (codes)", nullptr, 1},
        {"series-phase", "phase (degrees)", &SeriesChannel::phaseDeg, 0.01},
    };
    // The time axis runs to the end of the latest block, measured or left out. Counting the blocks
    // left out matters when the recording ends with one, whose shading would otherwise fall beyond
    // the frame.
    double end = s.blockSeconds;
    for (const SeriesBlock& b : s.blocks) {
        end = std::max(end, b.startSeconds + s.blockSeconds);
    }
    for (const SkippedBlock& k : s.skipped) {
        end = std::max(end, k.startSeconds + s.blockSeconds);
    }
    // The count is taken from the first block and used to index the others, so each block must
    // hold the same channels in the same order.
    const std::size_t channels = s.blocks.empty() ? 0 : s.blocks.front().channels.size();
    for (const Figure& fig : figures) {
        const auto value = [&](const SeriesChannel& c) {
            return fig.member ? c.*fig.member : std::optional<double>(c.dcCodes);
        };
        double lo = HUGE_VAL;
        double hi = -HUGE_VAL;
        for (const SeriesBlock& b : s.blocks) {
            for (const SeriesChannel& c : b.channels) {
                if (const std::optional<double> v = value(c)) {
                    lo = std::min(lo, *v);
                    hi = std::max(hi, *v);
                }
            }
        }
        Plot p;
        p.height = 220;
        p.left = 100;
        p.x1 = end;
        // No block has a value for this figure. The limits are still reversed infinities, and 0 to
        // 1 gives an empty but well-formed plot.
        if (lo > hi) {
            lo = 0;
            hi = 1;
        }
        // Adds 5 % at each end, or more where the range is under the figure's least span. A level
        // constant at -1 dBFS has span 0 and least span 0.1, so the pad is 0.05 and the axis runs
        // from -1.05 to -0.95. The range can therefore not be empty, and a flat line does not have
        // its rounding noise magnified.
        const double pad = std::max((hi - lo) * 0.05, (fig.minSpan - (hi - lo)) / 2);
        p.y0 = lo - pad;
        p.y1 = hi + pad;
        const double yStep = niceStep(p.y1 - p.y0, 5);
        // As many decimals as the step needs to tell neighbouring labels apart: a step of 0.02 has
        // a logarithm of about -1.7, whose floor is -2, so two decimals; a step of 50 needs none.
        // The clamp also bounds the length of the labels.
        const int decimals =
            yStep > 0 ? std::clamp(static_cast<int>(-std::floor(std::log10(yStep))), 0, 12) : 0;
        const std::string yFormat = "%." + std::to_string(decimals) + "f";
        openSvg(out, p, fig.id, std::string(fig.label) + " of each block against time");
        // The shading is written before the axes so that grid and frame stay visible over it. Each
        // stripe is at least one unit wide, or a short block in a long recording would vanish, and
        // it carries the reason as a tooltip.
        for (const SkippedBlock& k : s.skipped) {
            out << "<rect class=\"skipped\" x=\"" << num(p.x(k.startSeconds)) << "\" y=\""
                << num(p.top) << "\" width=\""
                << num(std::max(1.0, p.x(k.startSeconds + s.blockSeconds) - p.x(k.startSeconds)))
                << "\" height=\"" << num(p.height - p.top - p.bottom)
                << "\" fill=\"#e4e4e4\"><title>" << escape(k.why) << "</title></rect>\n";
        }
        axes(out, p, niceStep(p.x1, 10), yStep, "time (s)", fig.label, "%.6g", yFormat.c_str());
        for (std::size_t c = 0; c < channels; ++c) {
            // A break in the line where a block is left out or the figure does not apply.
            std::string path;
            // First sample of the block drawn before; -1 means that the next point has none to be
            // joined to.
            std::int64_t last = -1;
            for (const SeriesBlock& b : s.blocks) {
                const std::optional<double> v = value(b.channels[c]);
                if (!v) {
                    last = -1;
                    continue;
                }
                // Points are joined only when their blocks follow one another. A block left out
                // makes the distance about two block lengths and so breaks the line. The one
                // sample of slack allows for block starts that are rounded to whole samples.
                const bool next = last >= 0 && b.firstSample - last <= s.blockSamples + 1;
                // A point stands at the middle of its block, since the figure describes the block
                // rather than its first instant.
                path += (next ? " L" : " M") + num(p.x(b.startSeconds + s.blockSeconds / 2)) + ',' +
                        num(p.y(*v), "%.2f");
                last = b.firstSample;
            }
            if (path.empty()) {
                continue;
            }
            out << "<path class=\"series\" fill=\"none\" stroke=\"" << colour(c)
                << "\" stroke-width=\"1.5\" d=\"" << path << "\"/>\n";
            // A block with gaps on both sides is a move without a line and would not be seen; the
            // dots show it. With more than 100 blocks they would crowd the curve, so they are left
            // out.
            if (s.blocks.size() <= 100) {
                for (const SeriesBlock& b : s.blocks) {
                    if (const std::optional<double> v = value(b.channels[c])) {
                        out << "<circle cx=\"" << num(p.x(b.startSeconds + s.blockSeconds / 2))
                            << "\" cy=\"" << num(p.y(*v), "%.2f") << "\" r=\"2\" fill=\""
                            << colour(c) << "\"/>\n";
                    }
                }
            }
            out << "<text x=\"" << num(p.left + 8 + 60 * static_cast<double>(c))
                << "\" y=\"16\" font-size=\"11\" fill=\"" << colour(c) << "\">ch " << c
                << "</text>\n";
        }
        out << "</svg>\n";
    }
    if (!s.skipped.empty()) {
        out << "<table id=\"series-skipped\">\n<tr><th>block start (s)</th><th>first "
               "sample</th><th>left out because</th></tr>\n";
        for (const SkippedBlock& k : s.skipped) {
            out << "<tr><td>" << num(k.startSeconds, "%.6f") << "</td><td>" << k.firstSample
                << "</td><td style=\"text-align:left\">" << escape(k.why) << "</td></tr>\n";
        }
        out << "</table>\n";
    }
}

// The noise figures as a datasheet gives them, per channel.
void noiseTable(std::ostream& out, const Analysis& a) {
    const Settings& s = a.settings;
    out << "<table id=\"noise\">\n<tr><th>channel</th><th>full scale V</th><th>noise RMS "
           "&#181;V</th><th>peak-to-peak &#181;V</th><th>density nV/&#8730;Hz</th><th>density "
           "dBFS/Hz</th><th>effective bits</th><th>noise-free bits</th><th>A-weighted noise "
           "dBFS</th><th>A-weighted SNR dB</th><th>dynamic range dB</th><th>A-weighted DR "
           "dB</th><th>DR method</th></tr>\n";
    for (const ChannelFigures& f : a.channels) {
        // A channel without noise figures gets no row. Within a row, single figures may be empty,
        // such as those in volts where the full scale is not known, and print as n/a.
        if (!f.noise) {
            continue;
        }
        const NoiseFigures& n = *f.noise;
        out << "<tr><td>" << f.channel << "</td><td>" << fig(n.fullScaleVolts, "%.6g")
            << "</td><td>" << fig(n.rmsUv, "%.4g") << "</td><td>" << fig(n.peakToPeakUv, "%.4g")
            << "</td><td>" << fig(n.densityNvPerRtHz, "%.4g") << "</td><td>"
            << fig(n.densityDbfsPerHz) << "</td><td>" << fig(n.effectiveBits) << "</td><td>"
            << fig(n.noiseFreeBits) << "</td><td>" << fig(n.noiseADbfs) << "</td><td>"
            << fig(n.snrADb) << "</td><td>" << fig(f.dynamicRangeDb) << "</td><td>"
            << fig(n.dynamicRangeADb) << "</td><td>"
            << (n.dynamicRangeMethod.empty() ? "n/a" : n.dynamicRangeMethod) << "</td></tr>\n";
    }
    // Without a band the text names the range that the noise was then taken over, from 0 to half
    // the sample rate. As an example of the formula printed here, an RMS noise of 2^-19 of full
    // scale is log2(2^20) = 20 effective bits.
    out << "</table>\n<p>Noise over " << num(s.band ? s.band->loHz : 0.0, "%.6g") << " to "
        << num(s.band ? s.band->hiHz : s.sampleRateHz / 2, "%.6g")
        << " Hz. Effective bits = log2(2 / RMS noise), noise-free bits = log2(2 / peak-to-peak) "
           "(full scale spans 2; idle channels only): not ENOB, which rates a full-scale sine's "
           "SINAD. Volts where the full scale is known"
        << (s.fullScaleFrom.empty()       ? ""
            : s.fullScaleFrom == "option" ? " (from --full-scale)"
                                          : " (from the sidecar)")
        << ". Dynamic range by aes17: THD+N of a tone of -70 to -50 dBFS referred to full scale; "
           "idle_noise: a full-scale sine over the idle channel's noise.</p>\n";
}

// The noise density of every channel against frequency on a log axis: the bins averaged over
// each pixel column, in dBFS/Hz (in nV/rtHz where every channel's full scale is known), with
// the A-weighting on its own scale on the right.
void densityPlot(std::ostream& out, const Analysis& a) {
    const double top = a.settings.sampleRateHz / 2;
    // A log axis has no place for 0 Hz, so the plot starts at the first bin above DC, or at a
    // hundred-thousandth of the top frequency where the bins are finer than that. At 48000 Hz with
    // 65536 points a bin is 0.73 Hz, above 0.24 Hz, and so it starts there.
    const double low = std::max(a.binHz, top * 1e-5);
    if (!(a.binHz > 0) || !(low < top) || a.spectra.empty()) {
        return;
    }
    // The channels share one axis, so they need one unit: a single channel without a known full
    // scale puts the whole plot in dBFS/Hz.
    bool volts = true;
    for (const ChannelFigures& f : a.channels) {
        volts = volts && f.noise && f.noise->fullScaleVolts;
    }
    Plot p;
    p.height = 320;
    p.right = 56;
    // The horizontal range holds the logarithm of the frequency, so each call of p.x() in this
    // function must be given a log10, not hertz.
    p.x0 = std::log10(low);
    p.x1 = std::log10(top);
    const std::size_t columns = 300;
    std::vector<std::vector<double>> lines(a.spectra.size());
    double high = -1e300;
    double least = 1e300;
    for (std::size_t c = 0; c < a.spectra.size(); ++c) {
        const std::vector<double>& s = a.spectra[c];
        const double v = volts ? *a.channels[c].noise->fullScaleVolts : 0.0;
        for (std::size_t col = 0; col < columns; ++col) {
            // The edges of the column, equally spaced in the logarithm, so columns cover more bins
            // the higher the frequency: few or none at the left, hundreds or thousands at the
            // right.
            const double f0 = std::pow(10.0, p.x0 + (p.x1 - p.x0) * col / columns);
            const double f1 = std::pow(10.0, p.x0 + (p.x1 - p.x0) * (col + 1) / columns);
            auto k0 = static_cast<std::size_t>(std::ceil(f0 / a.binHz));
            auto k1 = std::min(s.size() - 1, static_cast<std::size_t>(f1 / a.binHz));
            // At low frequencies a column can lie between two bins. With edges at 1.37 and 1.41
            // bins, k0 is 2 and k1 is 1, so the nearest bin, 1, is used for both. Neighbouring
            // columns then repeat a bin, which draws as a step, and the average below never
            // divides by zero.
            if (k1 < k0) {
                k0 = k1 =
                    std::min(s.size() - 1, static_cast<std::size_t>(std::lround(f0 / a.binHz)));
            }
            double sum = 0;
            for (std::size_t k = k0; k <= k1; ++k) {
                sum += s[k];
            }
            // The mean of the column's bin powers, divided by the bin width to give power per
            // hertz. Averaging power rather than decibels keeps the level true for noise.
            const double density = sum / static_cast<double>(k1 - k0 + 1) / a.binHz;
            // In volts the square root turns power into amplitude, which the full-scale voltage
            // and 1e9 bring to nanovolts: a density of 1e-16 per Hz at 5 V is 1e-8 * 5 V = 50 nV,
            // drawn at 34 dB. The lower limits keep the logarithm finite for empty bins.
            const double y = volts
                                 ? 20.0 * std::log10(std::max(std::sqrt(density) * v * 1e9, 1e-30))
                                 : 10.0 * std::log10(std::max(density / 0.5, 1e-300));
            lines[c].push_back(y);
            high = std::max(high, y);
            least = std::min(least, y);
        }
    }
    // The top lies 10 to 20 dB above the highest value, on a multiple of ten. The bottom follows
    // the lowest value but stops 160 dB under the top, so empty bins cannot squeeze the curves
    // together; what falls lower is clamped to the edge.
    p.y1 = std::ceil(high / 10) * 10 + 10;
    p.y0 = std::max(p.y1 - 160, std::floor(least / 10) * 10 - 10);
    const std::string title = std::string("Noise density (") + (volts ? "nV/\u221aHz" : "dBFS/Hz") +
                              ") against frequency, with the A-weighting (right-hand scale)";
    openSvg(out, p, "density", title);
    // The horizontal step of 0 makes axes() draw no vertical grid lines or labels, as it would
    // space and label them by the logarithm. The decades below take their place.
    axes(out, p, 0, niceStep(p.y1 - p.y0, 8), "frequency (Hz)",
         volts ? "density (dB re 1 nV/\u221aHz)" : "density (dBFS/Hz)");
    // Decades of frequency, labelled in hertz.
    out << "<g class=\"decades\" font-size=\"11\" fill=\"#333333\" stroke=\"#dddddd\">\n";
    // Whole numbers here are powers of ten in hertz: a plot from 0.73 Hz to 24000 Hz gets lines at
    // 1, 10, 100, 1000 and 10000 Hz.
    for (double d = std::ceil(p.x0); d <= p.x1; ++d) {
        out << "<line x1=\"" << num(p.x(d)) << "\" y1=\"" << num(p.y(p.y0)) << "\" x2=\""
            << num(p.x(d)) << "\" y2=\"" << num(p.y(p.y1)) << "\"/><text stroke=\"none\" x=\""
            << num(p.x(d)) << "\" y=\"" << num(p.y(p.y0) + 14) << "\" text-anchor=\"middle\">"
            << num(std::pow(10.0, d), "%.0f") << "</text>\n";
    }
    out << "</g>\n";
    for (std::size_t c = 0; c < lines.size(); ++c) {
        out << "<polyline class=\"density\" fill=\"none\" stroke=\"" << colour(c)
            << "\" stroke-width=\"1\" points=\"";
        for (std::size_t col = 0; col < columns; ++col) {
            // The middle of the column, as the value is an average over it. The weighting curve
            // further down is computed at exact frequencies and so uses the column edges, one
            // point more.
            const double x = p.x0 + (p.x1 - p.x0) * (static_cast<double>(col) + 0.5) / columns;
            out << num(p.x(x)) << ',' << num(std::clamp(p.y(lines[c][col]), p.y(p.y1), p.y(p.y0)))
                << ' ';
        }
        out << "\"/>\n<text x=\"" << num(p.left + 8 + 48 * static_cast<double>(c))
            << "\" y=\"16\" font-size=\"11\" fill=\"" << colour(c) << "\">ch " << c << "</text>\n";
    }
    // The A-weighting from -70 to +10 dB over the plot's height.
    const auto aY = [&](double db) {
        // Maps the weighting's own scale onto the left axis's range and then through p.y(), so it
        // fills the frame whatever that range is: 0 dB lies at 70 / 80 of the height. Curve and
        // labels both use it and therefore agree.
        return p.y(p.y0 + (std::clamp(db, -70.0, 10.0) + 70.0) / 80.0 * (p.y1 - p.y0));
    };
    out << "<polyline class=\"a-weighting\" fill=\"none\" stroke=\"#777777\" "
           "stroke-dasharray=\"5 3\" stroke-width=\"1.5\" points=\"";
    for (std::size_t col = 0; col <= columns; ++col) {
        const double x = p.x0 + (p.x1 - p.x0) * static_cast<double>(col) / columns;
        out << num(p.x(x)) << ','
            << num(aY(10.0 * std::log10(std::max(aWeightingPower(std::pow(10.0, x)), 1e-30))))
            << ' ';
    }
    out << "\"/>\n<g font-size=\"11\" fill=\"#777777\">\n";
    // Labels at -70, -50, -30, -10 and +10 dB, written in the wider right-hand margin that was set
    // aside for them at the start.
    for (double db = -70; db <= 10; db += 20) {
        out << "<text x=\"" << num(p.width - p.right + 4) << "\" y=\"" << num(aY(db) + 4) << "\">"
            << num(db, "%+.0f") << "</text>\n";
    }
    out << "<text x=\"" << num(p.width - 4) << "\" y=\"" << num(p.top - 6)
        << "\" text-anchor=\"end\">A-weighting dB</text>\n</g>\n</svg>\n";
}

} // namespace

// Writes the page from top to bottom in a single pass, so a section can rely only on what was
// written before it. The samples must be the ones the analysis was made from, one vector per
// channel in the same order, since the plots index both by channel. Names and notes from outside
// go through escape().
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
        << " bins); bin " << num(a.binHz, "%.6g") << " Hz.</p>\n";
    // The table reads the sidecar by key, so it is written only for a JSON object; a recording
    // without a sidecar goes straight on to the notes.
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
        // Empty figures come out as n/a through fig(), so a channel without a tone keeps its row
        // and the columns stay aligned. The less-than sign before THD marks a bound and is written
        // as an entity.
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

    intermodulationTables(out, a);

    out << "<h2>Spectra</h2>\n<p>Drag across a spectrum to zoom in, double-click to zoom out; "
           "the cursor reads the level at each frequency.</p>\n<div id=\"spectra-interactive\"/>\n"
           "<div id=\"spectra-static\">\n";
    // The static spectra are written inside their own container, whose id the script uses to hide
    // them all at once when the interactive ones are ready.
    for (std::size_t c = 0; c < a.channels.size(); ++c) {
        spectrumPlot(out, a, c);
    }
    out << "</div>\n";
    // Must come after both containers: the inline script runs as soon as the browser reaches it
    // and looks the two elements up by their ids at that moment.
    interactiveSpectra(out, a);
    out << "<h2>Noise</h2>\n";
    noiseTable(out, a);
    densityPlot(out, a);
    out << "<h2>Time domain</h2>\n";
    timePlot(out, a, samples);
    out << "<h2>Histogram of an idle channel</h2>\n";
    histogramPlot(out, a, samples);
    out << "<h2>Crosstalk</h2>\n";
    crosstalkPlot(out, a);
    out << "<h2>Sine fits</h2>\n";
    sineFitSection(out, a, samples);
    // The transfer function and the figures over time exist only when they were asked for, so
    // their sections are left out entirely otherwise, headings included.
    if (a.transfer) {
        transferPlots(out, *a.transfer, s.sampleRateHz);
    }
    if (a.series) {
        seriesPlots(out, *a.series);
    }
    out << "</body>\n</html>\n";
}

} // namespace analyse
