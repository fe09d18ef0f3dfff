// The spectrum as the live page draws it: each point where its bin is, every bin of a narrow
// range, and the peak read as the analyser reads a tone, checked against the analyser's own
// periodogram of a known sine at every FFT size.
#include "live/liveView.h"
#include "jsonText.h"

#include "analyse/report.h"
#include "platform/sim/signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr double rate = 24414.0625;

std::vector<double> sine(std::size_t n, double hz, double dbfs) {
    std::vector<double> x(n);
    const double amplitude = std::pow(10.0, dbfs / 20.0);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate);
    }
    return x;
}

TEST(ReduceSpectrum, EachPointIsItsGroupsLargestBinAtItsOwnPlace) {
    // A floor with three lines: the reduction must keep each at its own bin and height.
    std::vector<double> power(101, 1e-12);
    power[37] = 0.5;
    power[38] = 0.25; // same group as 37, lower: not shown
    power[59] = 0.05;
    power[100] = 0.01;
    const double enbw = 2.0;
    struct Case {
        std::size_t first, last, points, group, count;
    };
    for (const Case& c : {Case{1, 100, 10, 10, 10}, Case{1, 100, 1024, 1, 100},
                          Case{30, 45, 1024, 1, 16}, Case{30, 500, 7, 11, 7}}) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last) + " in " +
                     std::to_string(c.points));
        const live::ReducedSpectrum r =
            live::reduceSpectrum(power, enbw, c.first, c.last, c.points);
        EXPECT_EQ(r.firstBin, c.first);
        EXPECT_EQ(r.group, c.group);
        ASSERT_EQ(r.tenths.size(), c.count);
        ASSERT_EQ(r.offsets.size(), c.count);
        const std::size_t last = std::min<std::size_t>(c.last, power.size() - 1);
        for (std::size_t i = 0; i < r.tenths.size(); ++i) {
            const std::size_t bin =
                r.firstBin + i * r.group + static_cast<std::size_t>(r.offsets[i]);
            ASSERT_LE(bin, last);
            // The point is the largest bin of its group, and reads that bin.
            const std::size_t groupEnd = std::min(r.firstBin + (i + 1) * r.group, last + 1);
            for (std::size_t k = r.firstBin + i * r.group; k < groupEnd; ++k) {
                EXPECT_LE(power[k], power[bin]) << "bin " << k;
            }
            EXPECT_EQ(r.tenths[i], std::lround(100 * std::log10(power[bin] * enbw / 0.5)));
        }
        if (c.group == 1) {
            for (const int o : r.offsets) {
                EXPECT_EQ(o, 0);
            }
        }
    }
    // The line at bin 37 reads 0 dBFS there in the 10-point reduction (group 31..40).
    const live::ReducedSpectrum r = live::reduceSpectrum(power, 1.0, 1, 100, 10);
    EXPECT_EQ(r.offsets[3], 6);
    EXPECT_EQ(r.tenths[3], 0);
}

// A -1 dBFS tone at 1000 Hz lies between bins at most sizes (0.46 bins off at 8192): the peak
// bin reads low by the window's scalloping, the peak's lobe reads the tone.
TEST(SpectrumPeak, ReadsATone1000HzAtMinus1DbfsAtEveryFftSize) {
    for (std::size_t n = live::minFftSize; n <= live::maxFftSize; n *= 2) {
        SCOPED_TRACE(n);
        const analyse::SpectrumAnalyser analyser(analyse::WindowKind::BlackmanHarris7, n);
        analyse::SpectrumAnalyser::Workspace workspace;
        const auto spectrum = analyser.powerSpectrum(sine(n, 1000.0, -1.0), workspace);
        const double binHz = rate / static_cast<double>(n);
        const auto peak = live::spectrumPeak(spectrum.power, analyser.window().enbwBins(),
                                             analyser.window().lobeHalfWidth(), 1, n / 2);
        ASSERT_TRUE(peak);
        EXPECT_EQ(peak->bin, static_cast<std::size_t>(std::lround(1000.0 / binHz)));
        EXPECT_NEAR(peak->toneDbfs, -1.0, 0.02);
        EXPECT_NEAR(peak->centreBins * binHz, 1000.0, 0.05);
        EXPECT_LE(peak->binDbfs, peak->toneDbfs + 1e-9);
        EXPECT_GT(peak->binDbfs, -2.5); // the scalloping of a 7-term Blackman-Harris
    }
    // A tone on a bin reads its level at the bin itself.
    const std::size_t n = 4096;
    const analyse::SpectrumAnalyser analyser(analyse::WindowKind::BlackmanHarris7, n);
    analyse::SpectrumAnalyser::Workspace workspace;
    const auto spectrum = analyser.powerSpectrum(sine(n, 168 * rate / n, -1.0), workspace);
    const auto peak = live::spectrumPeak(spectrum.power, analyser.window().enbwBins(),
                                         analyser.window().lobeHalfWidth(), 1, n / 2);
    ASSERT_TRUE(peak);
    EXPECT_EQ(peak->bin, 168U);
    EXPECT_NEAR(peak->binDbfs, -1.0, 0.01);
    // Only the range asked for: a range without the tone has its own, lower peak.
    const auto below = live::spectrumPeak(spectrum.power, analyser.window().enbwBins(),
                                          analyser.window().lobeHalfWidth(), 1, 100);
    ASSERT_TRUE(below);
    EXPECT_LE(below->bin, 100U);
    EXPECT_LT(below->binDbfs, -100);
}

// The view's update and a range of it, from samples of a tone.
TEST(SpectrumJson, TheUpdateAndANarrowRangeOfTheView) {
    pipeline::SampleTap tap(1, 1 << 18);
    live::LiveView view(rate, 1, tap, 10, 0);
    live::ViewSettings s;
    s.fftSize = 65536;
    view.setSettings(s);
    EXPECT_TRUE(parsedOrNull(view.spectrum(900, 1100)).is_null()); // before the first record
    std::vector<std::int32_t> frames(70000);
    const std::vector<double> x = sine(frames.size(), 1000.0, -1.0);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        frames[i] = static_cast<std::int32_t>(std::lround(x[i] * 8388607.0));
    }
    tap.frames(0, frames);
    ASSERT_TRUE(view.update());
    const double binHz = rate / 65536;

    // The whole band: 1024 points at most, the tone's point at the tone's own bin.
    const nlohmann::json u = nlohmann::json::parse(*view.latest().text)["spectrum"];
    EXPECT_EQ(u["first_bin"], 1);
    EXPECT_EQ(u["last_bin"], 32768);
    const auto& trace = u["traces"][0];
    EXPECT_LE(trace.size(), live::spectrumPoints);
    const auto top = std::max_element(trace.begin(), trace.end()) - trace.begin();
    const std::size_t bin = u["first_bin"].get<std::size_t>() +
                            static_cast<std::size_t>(top) * u["bins_per_point"].get<std::size_t>() +
                            u["offsets"][0][static_cast<std::size_t>(top)].get<std::size_t>();
    EXPECT_EQ(bin, static_cast<std::size_t>(std::lround(1000.0 / binHz)));
    EXPECT_EQ(u["peaks"][0]["bin"], bin);
    EXPECT_NEAR(u["peaks"][0]["tone_hz"].get<double>(), 1000.0, 0.05);
    EXPECT_NEAR(u["peaks"][0]["tone_dbfs"].get<double>(), -1.0, 0.02);
    EXPECT_NEAR(parsedOrNull(view.figures())["channels"][0]["fundamental_dbfs"].get<double>(),
                u["peaks"][0]["tone_dbfs"].get<double>(), 0.01);

    // 900..1100 Hz: every bin is sent (the bins at both ends too), each at its own frequency.
    const nlohmann::json z = parsedOrNull(view.spectrum(900, 1100));
    EXPECT_EQ(z["sequence"], u["sequence"]);
    EXPECT_EQ(z["bins_per_point"], 1);
    EXPECT_EQ(z["first_bin"], static_cast<std::size_t>(std::floor(900 / binHz)));
    EXPECT_EQ(z["last_bin"], static_cast<std::size_t>(std::ceil(1100 / binHz)));
    EXPECT_EQ(z["traces"][0].size(),
              z["last_bin"].get<std::size_t>() - z["first_bin"].get<std::size_t>() + 1);
    EXPECT_NEAR(z["bin_hz"].get<double>(), binHz, 1e-12);
    EXPECT_EQ(z["peaks"][0]["bin"], bin);
    // The tone's bin reads what the whole band's point of it read.
    EXPECT_EQ(z["traces"][0][bin - z["first_bin"].get<std::size_t>()], trace[top]);
    // A range past half the rate ends there; one below the first bin starts at it.
    EXPECT_EQ(parsedOrNull(view.spectrum(12000, 50000))["last_bin"], 32768);
    EXPECT_EQ(parsedOrNull(view.spectrum(0, 0.1))["first_bin"], 1);
}

} // namespace

namespace bench {

// Channels 0 to 2 carry one 1000 Hz tone, channel 1 `gain` dB and `delayNs` off channel 0;
// channel 3 a SMPTE two-tone test (60 Hz and 7 kHz, 4:1) through a second-order nonlinearity;
// white noise on every input. Frames [first, first + count), interleaved as the tap takes them.
struct Bench {
    sim::Signal signal;
    explicit Bench(const std::vector<std::string>& words) {
        for (const std::string& w : words) {
            EXPECT_TRUE(signal.applyWord(w)) << w;
        }
    }
    std::vector<std::int32_t> frames(std::uint64_t first, std::size_t count) const {
        std::vector<std::int32_t> out;
        out.reserve(count * 4);
        for (std::uint64_t n = first; n < first + count; ++n) {
            for (unsigned c = 0; c < 4; ++c) {
                out.push_back(signal.signedCode(c, n, rate));
            }
        }
        return out;
    }
    std::vector<std::vector<double>> samples(std::uint64_t first, std::size_t count) const {
        std::vector<std::vector<double>> out(4, std::vector<double>(count));
        for (unsigned c = 0; c < 4; ++c) {
            for (std::size_t i = 0; i < count; ++i) {
                out[c][i] = signal.signedCode(c, first + i, rate) / sim::Signal::codesPerFullScale;
            }
        }
        return out;
    }
};

const std::vector<std::string> words = {
    "tone=0:1000:-1", "tone=1:1000:-1",    "tone=2:1000:-1", "gain=1:-0.5", "delay=1:1234.5",
    "tone=3:60:-3.5", "tone=3:7000:-15.5", "poly=2:-70",     "noise=-110",  "seed=3"};

} // namespace bench

// The live figures of a record are adcboard-analyse's for the same samples: the sine fits,
// noise in volts, the two-tone channel's intermodulation and the matching, through the same
// functions; and they hold the bench's truths (channel 1's gain and delay, the noise in volts).
TEST(LiveFigures, SineFitNoiseImdAndMatchingAreTheAnalysersAndTheBenchsTruths) {
    const bench::Bench b(bench::words);
    pipeline::SampleTap tap(4, 1 << 16);
    live::MeasureOptions measure;
    measure.fullScaleVolts = {2.5, 2.5, 2.5, 10.0};
    measure.reference = 0;
    live::LiveView view(rate, 4, tap, 10, 0, measure); // the latest samples measured at once
    const std::size_t n = 8192;
    tap.frames(0, b.frames(0, 10000));
    ASSERT_TRUE(view.update());
    const nlohmann::json live = parsedOrNull(view.figures());
    ASSERT_EQ(live["first_frame"], 10000 - n);
    EXPECT_EQ(live["sine_fit_first_frame"], live["first_frame"]);

    analyse::Settings settings;
    settings.sampleRateHz = rate;
    settings.fftSize = n;
    settings.fullScaleVolts = measure.fullScaleVolts;
    settings.fullScaleFrom = "option";
    settings.reference = 0;
    const analyse::Analysis a = analyse::analyseChannels(b.samples(10000 - n, n), settings);
    const nlohmann::json own = analyse::toJson(a, analyse::Source{});
    EXPECT_EQ(live["matching"], own["matching"]);
    EXPECT_EQ(live["full_scale_from"], "option");
    for (unsigned c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        for (const char* key : {"sine_fit", "noise", "imd", "enob_bits", "notes", "snr_a_db"}) {
            EXPECT_EQ(live["channels"][c][key], own["channels"][c][key]) << key;
        }
    }
    const nlohmann::json& ch = live["channels"];
    ASSERT_FALSE(ch[0]["sine_fit"].is_null());
    EXPECT_TRUE(ch[3]["sine_fit"].is_null()); // a two-tone channel: no single tone to fit
    ASSERT_FALSE(ch[3]["imd"].is_null());
    EXPECT_EQ(ch[3]["imd"]["kind"], "smpte");

    // Channel 1 against channel 0: the bench's -0.5 dB and 1234.5 ns; channel 2 matches it.
    // Noise at -110 dBFS over 8192 samples leaves the phase some 1e-7 rad, 0.02 ns at 1 kHz.
    const nlohmann::json& m = live["matching"];
    ASSERT_FALSE(m.is_null());
    EXPECT_EQ(m["reference"], 0);
    ASSERT_EQ(m["channels"].size(), 3U);
    EXPECT_NEAR(m["channels"][1]["gain_db"].get<double>(), -0.5, 1e-4);
    EXPECT_NEAR(m["channels"][1]["delay_ns"].get<double>(), 1234.5, 0.1);
    EXPECT_NEAR(m["channels"][2]["gain_db"].get<double>(), 0, 1e-4);
    EXPECT_NEAR(m["channels"][2]["delay_ns"].get<double>(), 0, 0.1);
    // Noise in volts: -110 dBFS RMS on a 2.5 V full scale is 7.906 uV (the quantisation's is
    // 0.3% of its power); on channel 3's 10 V, four times that.
    const double uv = 2.5e6 * std::pow(10.0, -110.0 / 20) / std::sqrt(2.0);
    EXPECT_NEAR(ch[0]["noise"]["rms_uv"].get<double>(), uv, 0.05 * uv);
    EXPECT_NEAR(ch[0]["noise"]["density_nv_per_rthz"].get<double>(),
                1000 * uv / std::sqrt(rate / 2), 0.05 * 1000 * uv / std::sqrt(rate / 2));
    EXPECT_EQ(ch[3]["noise"]["full_scale_volts"], 10.0);
}

// A record is fitted once: an update whose record overlaps the last fitted keeps that
// record's fits and matching (said by sine_fit_first_frame), the first record past it is
// fitted anew, and a new FFT size fits at once.
TEST(LiveFigures, ARecordIsFittedOnceAndItsFitsStandUntilTheNext) {
    const bench::Bench b(bench::words);
    pipeline::SampleTap tap(4, 1 << 16);
    live::LiveView view(rate, 4, tap, 10, 0);
    const std::size_t n = 8192;
    tap.frames(0, b.frames(0, n));
    ASSERT_TRUE(view.update());
    const nlohmann::json first = parsedOrNull(view.figures());
    EXPECT_EQ(first["sine_fit_first_frame"], 0);
    tap.frames(n, b.frames(n, 3000));
    ASSERT_TRUE(view.update());
    const nlohmann::json carried = parsedOrNull(view.figures());
    EXPECT_EQ(carried["first_frame"], 3000);
    EXPECT_EQ(carried["sine_fit_first_frame"], 0);
    EXPECT_EQ(carried["matching"], first["matching"]);
    EXPECT_EQ(carried["channels"][0]["sine_fit"], first["channels"][0]["sine_fit"]);
    EXPECT_TRUE(carried["channels"][3]["sine_fit"].is_null());
    // The FFT's figures are the new record's own.
    EXPECT_NE(carried["channels"][0]["snr_db"], first["channels"][0]["snr_db"]);

    tap.frames(n + 3000, b.frames(n + 3000, n - 3000));
    ASSERT_TRUE(view.update());
    const nlohmann::json next = parsedOrNull(view.figures());
    EXPECT_EQ(next["first_frame"], n);
    EXPECT_EQ(next["sine_fit_first_frame"], n);
    EXPECT_NE(next["channels"][0]["sine_fit"], first["channels"][0]["sine_fit"]);

    live::ViewSettings s;
    s.fftSize = 4096;
    view.setSettings(s);
    tap.frames(2 * n, b.frames(2 * n, 100));
    ASSERT_TRUE(view.update());
    EXPECT_EQ(parsedOrNull(view.figures())["sine_fit_first_frame"], 2 * n + 100 - 4096);
    EXPECT_FALSE(parsedOrNull(view.figures())["channels"][0]["sine_fit"].is_null());
}
