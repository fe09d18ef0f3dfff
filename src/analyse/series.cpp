#include "analyse/series.h"

#include "analyse/imd.h"
#include "analyse/report.h"
#include "analyse/reportCells.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <numbers>
#include <ostream>
#include <span>
#include <thread>
#include <tuple>

namespace analyse {

namespace {

std::string number(double v, const char* format = "%.6g") {
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

std::string describeValue(double x) {
    if (std::isnan(x)) {
        return "not a number";
    }
    if (std::isinf(x)) {
        return x > 0 ? "+infinity" : "-infinity";
    }
    return number(x) + " times full scale";
}

// Where a gap lies, as the single analysis places its records around it: a stretch [a, b)
// holds it when a < resume and end < b. An exactly placed gap lies just before its sample
// (end == resume); one placed to a range, or a run of damaged samples, keeps every sample of
// it out.
struct Gap {
    std::int64_t end = 0;
    std::int64_t resume = 0;
    std::string why;
};

// The solution of the 3 x 3 system m x = v by Gaussian elimination with partial pivoting.
std::array<double, 3> solve3(std::array<std::array<double, 3>, 3> m, std::array<double, 3> v) {
    for (std::size_t col = 0; col < 3; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < 3; ++r) {
            if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) {
                pivot = r;
            }
        }
        std::swap(m[col], m[pivot]);
        std::swap(v[col], v[pivot]);
        for (std::size_t r = col + 1; r < 3; ++r) {
            const double f = m[r][col] / m[col][col];
            for (std::size_t k = col; k < 3; ++k) {
                m[r][k] -= f * m[col][k];
            }
            v[r] -= f * v[col];
        }
    }
    std::array<double, 3> x{};
    for (std::size_t i = 3; i-- > 0;) {
        double s = v[i];
        for (std::size_t k = i + 1; k < 3; ++k) {
            s -= m[i][k] * x[k];
        }
        x[i] = s / m[i][i];
    }
    return x;
}

// A three-parameter sine fit (IEEE Std 1057) at a known frequency: the linear least squares of
// A cos(w t) + B sin(w t) + C over the samples, t counted from the middle of the samples so
// that the three terms are nearly orthogonal. The basis is computed once for every channel.
class SineFit {
public:
    SineFit(double cyclesPerSample, std::size_t count) : cos_(count), sin_(count) {
        const double w = 2.0 * std::numbers::pi * cyclesPerSample;
        const double middle = (static_cast<double>(count) - 1.0) / 2.0;
        for (std::size_t i = 0; i < count; ++i) {
            const double t = static_cast<double>(i) - middle;
            cos_[i] = std::cos(w * t);
            sin_[i] = std::sin(w * t);
        }
        double cc = 0, ss = 0, cs = 0, c1 = 0, s1 = 0;
        for (std::size_t i = 0; i < count; ++i) {
            cc += cos_[i] * cos_[i];
            ss += sin_[i] * sin_[i];
            cs += cos_[i] * sin_[i];
            c1 += cos_[i];
            s1 += sin_[i];
        }
        normal_ = {{{cc, cs, c1}, {cs, ss, s1}, {c1, s1, static_cast<double>(count)}}};
    }

    // The phase of x = M cos(w t + phi) + C in radians (A = M cos phi, B = -M sin phi); empty
    // when the samples hold none of it.
    std::optional<double> phase(std::span<const double> x) const {
        double xc = 0, xs = 0, x1 = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            xc += x[i] * cos_[i];
            xs += x[i] * sin_[i];
            x1 += x[i];
        }
        const std::array<double, 3> p = solve3(normal_, {xc, xs, x1});
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || (p[0] == 0 && p[1] == 0)) {
            return std::nullopt;
        }
        return std::atan2(-p[1], p[0]);
    }

private:
    std::vector<double> cos_;
    std::vector<double> sin_;
    std::array<std::array<double, 3>, 3> normal_{};
};

} // namespace

double wrapDegrees(double degrees) {
    double d = std::fmod(degrees, 360.0);
    if (d <= -180.0) {
        d += 360.0;
    } else if (d > 180.0) {
        d -= 360.0;
    }
    return d;
}

SeriesPlan planSeries(std::int64_t frames, double rateHz, double seconds, std::size_t fftSize,
                      const std::vector<Recording::LossRange>& losses,
                      const std::vector<Recording::Damage>& damage, const std::string& file) {
    SeriesPlan plan;
    const auto start = [&](std::int64_t k) -> std::int64_t {
        return static_cast<std::int64_t>(std::llround(static_cast<double>(k) * seconds * rateHz));
    };
    const std::string every = "--every " + number(seconds, "%.10g") + " s";
    const double perBlock = seconds * rateHz;
    const auto n = static_cast<std::int64_t>(fftSize);
    const double record = static_cast<double>(n) / rateHz;
    const auto tooShort = [&](const std::string& samples) {
        plan.refusal = every + " gives blocks of " + samples +
                       " samples, shorter than one FFT record (--fft-size " +
                       std::to_string(fftSize) + ": " + number(record, "%.6g") + " s at " +
                       number(rateHz, "%.10g") + " Hz): give an --every of at least " +
                       number(record, "%.6g") + " s, or a smaller --fft-size";
    };
    // Far outside the file, or far shorter than a record: refused before a block is counted.
    plan.blockSamples = perBlock > static_cast<double>(frames) + 1 ? frames + 1 : start(1);
    if (plan.blockSamples > frames) {
        plan.refusal = every + " is " + number(perBlock, perBlock < 1e15 ? "%.0f" : "%.6g") +
                       " samples at " + number(rateHz, "%.10g") + " Hz, longer than " + file +
                       " (" + std::to_string(frames) + " samples per channel, " +
                       number(static_cast<double>(frames) / rateHz, "%.10g") +
                       " s): give an --every of at most " +
                       number(static_cast<double>(frames) / rateHz, "%.10g") + " s";
        return plan;
    }
    if (perBlock < static_cast<double>(n) - 1) {
        tooShort(number(perBlock, "%.6g"));
        return plan;
    }
    // The whole blocks: block k is [start(k), start(k + 1)), and the last one ends in the file.
    auto whole = static_cast<std::int64_t>(std::floor(static_cast<double>(frames) / perBlock));
    while (start(whole + 1) <= frames) {
        ++whole;
    }
    while (whole > 0 && start(whole) > frames) {
        --whole;
    }
    std::int64_t shortest = plan.blockSamples;
    for (std::int64_t k = 0; k < whole; ++k) {
        shortest = std::min(shortest, start(k + 1) - start(k));
    }
    if (shortest < n) {
        tooShort(std::to_string(shortest));
        return plan;
    }
    plan.recordsPerBlock = static_cast<std::size_t>(shortest / n);
    plan.blocks.reserve(static_cast<std::size_t>(whole) + 1);
    for (std::int64_t k = 0; k < whole; ++k) {
        plan.blocks.push_back({start(k), start(k + 1), {}});
    }
    if (start(whole) < frames) {
        plan.blocks.push_back({start(whole), frames,
                               "the recording ends " + std::to_string(frames - start(whole)) +
                                   " samples into this block, before its end: a partial block "
                                   "is left out"});
    }
    // The whole block that holds sample s.
    const auto blockOf = [&](std::int64_t s) {
        auto k = std::clamp<std::int64_t>(
            static_cast<std::int64_t>(std::floor(static_cast<double>(s) / perBlock)), 0, whole);
        while (k < whole && start(k + 1) <= s) {
            ++k;
        }
        while (k > 0 && start(k) > s) {
            --k;
        }
        return k;
    };
    std::vector<Gap> gaps;
    for (const auto& loss : losses) {
        Gap gap{loss.first, loss.last > loss.first ? loss.last + 1 : loss.first, {}};
        if (gap.resume <= 0 || gap.end >= frames) {
            continue; // before the first sample or after the last: it splits nothing
        }
        gap.why = gap.resume == gap.end
                      ? "the recording lost data just before sample " + std::to_string(gap.end)
                      : "the recording lost data somewhere in samples " + std::to_string(gap.end) +
                            " to " + std::to_string(gap.resume - 1);
        gaps.push_back(std::move(gap));
    }
    std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) {
        return a.end != b.end ? a.end < b.end : a.resume < b.resume;
    });
    for (const auto& d : damage) {
        gaps.push_back({d.first, d.last + 1,
                        "sample " + std::to_string(d.first) + " of channel " +
                            std::to_string(d.channel) + " is " + describeValue(d.value) +
                            (d.samples > 1 ? " (" + std::to_string(d.samples) +
                                                 " such samples from there to sample " +
                                                 std::to_string(d.last) + ")"
                                           : std::string()) +
                            ", which no converter gives"});
    }
    for (const Gap& gap : gaps) {
        // Blocks k with start(k) < resume and end < start(k + 1).
        const std::int64_t lo = blockOf(std::max<std::int64_t>(gap.end, 0));
        const std::int64_t hi = blockOf(std::min(gap.resume - 1, frames - 1));
        for (std::int64_t k = lo; k <= hi && k < whole; ++k) {
            std::string& why = plan.blocks[static_cast<std::size_t>(k)].why;
            if (why.empty()) {
                why = gap.why;
            }
        }
    }
    return plan;
}

std::optional<unsigned> seriesReference(const Settings& settings,
                                        const std::vector<ChannelFigures>& single) {
    return settings.reference ? settings.reference : defaultReference(single);
}

namespace {

// One block on its way through the workers.
struct Job {
    std::size_t index = 0;
    std::int64_t first = 0;
    std::vector<std::vector<double>> samples;
    std::vector<ChannelFigures> figures;
    std::vector<std::vector<double>> spectra;
    std::atomic<std::size_t> remaining{0};
};

SeriesBlock finishBlock(Job& job, const Settings& settings, std::optional<unsigned> reference,
                        const SpectrumAnalyser& analyser) {
    measureCrosstalk(job.figures, job.spectra, analyser.window().lobeHalfWidth(), settings.driven);
    SeriesBlock block;
    block.firstSample = job.first;
    block.startSeconds = static_cast<double>(job.first) / settings.sampleRateHz;
    for (const ChannelFigures& f : job.figures) {
        SeriesChannel c;
        c.channel = f.channel;
        c.tone = f.tone && !f.idle;
        c.levelDbfs = c.tone ? f.fundamentalDbfs : f.rmsDbfs;
        c.dcDbfs = f.dcDbfs;
        c.dcCodes = f.dcCodes;
        if (c.tone) {
            c.frequencyHz = f.fundamentalHz;
            c.snrDb = f.snrDb;
            c.thdDb = f.thdDb;
            c.thdIsBound = f.thdIsBound;
        }
        block.channels.push_back(c);
    }
    if (!reference || *reference >= block.channels.size() || !block.channels[*reference].tone) {
        return block;
    }
    const ChannelFigures& ref = job.figures[*reference];
    const std::size_t count = job.samples[*reference].size();
    const SineFit fit(*ref.fundamentalHz / settings.sampleRateHz, count);
    const std::optional<double> refPhase = fit.phase(job.samples[*reference]);
    if (!refPhase) {
        return block;
    }
    const unsigned width = analyser.window().lobeHalfWidth();
    for (SeriesChannel& c : block.channels) {
        const ChannelFigures& f = job.figures[c.channel];
        const std::size_t apart = f.fundamentalBin > ref.fundamentalBin
                                      ? f.fundamentalBin - ref.fundamentalBin
                                      : ref.fundamentalBin - f.fundamentalBin;
        // The same tone as the reference's (within its main lobe): another frequency has no
        // phase against it.
        if (!c.tone || apart > width) {
            continue;
        }
        if (c.channel == *reference) {
            c.phaseDeg = 0.0;
        } else if (const std::optional<double> p = fit.phase(job.samples[c.channel])) {
            c.phaseDeg = wrapDegrees((*p - *refPhase) * 180.0 / std::numbers::pi);
        }
    }
    return block;
}

} // namespace

Series measureSeries(Recording& recording, const SeriesPlan& plan, const Settings& settings,
                     double seconds, std::optional<unsigned> reference,
                     const SpectrumAnalyser& analyser,
                     const std::function<void(const SeriesProgress&)>& progress) {
    Series series;
    series.blockSeconds = seconds;
    series.blockSamples = plan.blockSamples;
    series.recordsPerBlock = plan.recordsPerBlock;
    series.reference = reference;
    std::vector<const SeriesPlan::Block*> measured;
    for (const SeriesPlan::Block& b : plan.blocks) {
        if (b.why.empty()) {
            measured.push_back(&b);
        } else {
            series.skipped.push_back(
                {static_cast<double>(b.first) / settings.sampleRateHz, b.first, b.why});
        }
    }
    const std::size_t total = measured.size();
    const unsigned channels = recording.channels();
    const auto count = static_cast<std::int64_t>(plan.recordsPerBlock * settings.fftSize);
    std::vector<std::optional<SeriesBlock>> results(total);

    // A bounded number of blocks in memory at once: enough to keep every worker busy while the
    // next block is read, and at least two (one read while one is transformed).
    const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 64);
    const double blockBytes = static_cast<double>(count) * channels * sizeof(double);
    constexpr double budgetBytes = 96.0 * 1024 * 1024;
    const auto held = static_cast<std::size_t>(
        std::clamp(std::floor(budgetBytes / blockBytes), 2.0, static_cast<double>(workers + 2)));

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<std::shared_ptr<Job>, unsigned>> queue;
    std::size_t inFlight = 0;
    std::size_t done = 0;
    bool readerDone = false;
    std::exception_ptr failure;
    const auto fail = [&](std::exception_ptr e) {
        const std::lock_guard lock(mutex);
        if (!failure) {
            failure = e;
        }
        changed.notify_all();
    };

    std::thread reader([&] {
        try {
            for (std::size_t i = 0; i < total; ++i) {
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return inFlight < held || failure; });
                    if (failure) {
                        return;
                    }
                    ++inFlight;
                }
                auto job = std::make_shared<Job>();
                job->index = i;
                job->first = measured[i]->first;
                job->samples = recording.read(job->first, count);
                job->figures.resize(channels);
                job->spectra.resize(channels);
                job->remaining = channels;
                const std::lock_guard lock(mutex);
                for (unsigned c = 0; c < channels; ++c) {
                    queue.emplace_back(job, c);
                }
                changed.notify_all();
            }
        } catch (...) {
            fail(std::current_exception());
        }
        const std::lock_guard lock(mutex);
        readerDone = true;
        changed.notify_all();
    });

    const auto work = [&] {
        SpectrumAnalyser::Workspace workspace;
        try {
            for (;;) {
                std::shared_ptr<Job> job;
                unsigned c = 0;
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return !queue.empty() || readerDone || failure; });
                    if (failure || queue.empty()) {
                        return;
                    }
                    std::tie(job, c) = std::move(queue.front());
                    queue.pop_front();
                }
                ChannelSpectrum spectrum = analyser.powerSpectrum(job->samples[c], workspace);
                job->figures[c] =
                    measureChannel(c, job->samples[c], spectrum, settings, analyser.window());
                // Two tones are an intermodulation test, as in the single analysis: no SNR or
                // THD that reads f2 as a spur.
                measureIntermodulation(job->figures[c], spectrum.power, settings,
                                       analyser.window());
                job->spectra[c] = std::move(spectrum.power);
                if (--job->remaining == 0) {
                    SeriesBlock block = finishBlock(*job, settings, reference, analyser);
                    job->samples.clear();
                    job->spectra.clear();
                    const std::lock_guard lock(mutex);
                    results[job->index] = std::move(block);
                    --inFlight;
                    ++done;
                    changed.notify_all();
                }
            }
        } catch (...) {
            fail(std::current_exception());
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < std::min(workers, total * channels); ++t) {
        threads.emplace_back(work);
    }
    const auto began = std::chrono::steady_clock::now();
    {
        std::unique_lock lock(mutex);
        while (done < total && !failure) {
            changed.wait_for(lock, std::chrono::seconds(1));
            if (progress && done < total && !failure) {
                const SeriesProgress p{
                    done, total,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - began)
                        .count()};
                lock.unlock();
                progress(p);
                lock.lock();
            }
        }
    }
    reader.join();
    for (std::thread& t : threads) {
        t.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    series.blocks.reserve(total);
    for (std::optional<SeriesBlock>& b : results) {
        series.blocks.push_back(std::move(*b));
    }
    return series;
}

nlohmann::json seriesToJson(const Series& s) {
    using nlohmann::json;
    json blocks = json::array();
    for (const SeriesBlock& b : s.blocks) {
        json channels = json::array();
        for (const SeriesChannel& c : b.channels) {
            channels.push_back({{"channel", c.channel},
                                {"tone", c.tone},
                                {"level_dbfs", orNull(c.levelDbfs)},
                                {"dc_dbfs", orNull(c.dcDbfs)},
                                {"dc_codes", c.dcCodes},
                                {"frequency_hz", orNull(c.frequencyHz)},
                                {"snr_db", orNull(c.snrDb)},
                                {"thd_db", orNull(c.thdDb)},
                                {"thd_is_bound", c.thdIsBound},
                                {"phase_deg", orNull(c.phaseDeg)}});
        }
        blocks.push_back(
            {{"start_s", b.startSeconds}, {"first_sample", b.firstSample}, {"channels", channels}});
    }
    json skipped = json::array();
    for (const SkippedBlock& k : s.skipped) {
        skipped.push_back({{"start_s", k.startSeconds},
                           {"first_sample", k.firstSample},
                           {"why", validUtf8(k.why)}});
    }
    return {{"block_seconds", s.blockSeconds},
            {"block_samples", s.blockSamples},
            {"records_per_block", s.recordsPerBlock},
            {"reference", s.reference ? json(*s.reference) : json(nullptr)},
            {"blocks", blocks},
            {"skipped", skipped}};
}

namespace {

// Full precision: a spreadsheet reads back the double the JSON holds.
std::string csvNumber(const std::optional<double>& v) {
    return v ? number(*v, "%.17g") : std::string();
}

std::string csvText(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return out + "\"";
}

} // namespace

void writeSeriesCsv(const Series& s, std::ostream& out) {
    out << "start_s,first_sample,channel,tone,level_dbfs,dc_dbfs,dc_codes,frequency_hz,snr_db,"
           "thd_db,thd_is_bound,phase_deg,note\n";
    std::size_t skip = 0;
    const auto skippedRow = [&](const SkippedBlock& k) {
        out << csvNumber(k.startSeconds) << ',' << k.firstSample << ",,,,,,,,,,,"
            << csvText("skipped: " + validUtf8(k.why)) << '\n';
    };
    for (const SeriesBlock& b : s.blocks) {
        for (; skip < s.skipped.size() && s.skipped[skip].firstSample < b.firstSample; ++skip) {
            skippedRow(s.skipped[skip]);
        }
        for (const SeriesChannel& c : b.channels) {
            out << csvNumber(b.startSeconds) << ',' << b.firstSample << ',' << c.channel << ','
                << (c.tone ? 1 : 0) << ',' << csvNumber(c.levelDbfs) << ',' << csvNumber(c.dcDbfs)
                << ',' << csvNumber(c.dcCodes) << ',' << csvNumber(c.frequencyHz) << ','
                << csvNumber(c.snrDb) << ',' << csvNumber(c.thdDb) << ','
                << (c.thdDb ? (c.thdIsBound ? "1" : "0") : "") << ',' << csvNumber(c.phaseDeg)
                << ",\n";
        }
    }
    for (; skip < s.skipped.size(); ++skip) {
        skippedRow(s.skipped[skip]);
    }
}

void printSeriesSummary(const Series& s, std::ostream& out) {
    out << "figures every " << number(s.blockSeconds, "%.10g") << " s (blocks of " << s.blockSamples
        << " samples, " << s.recordsPerBlock
        << " FFT records averaged from each block's start), phase against "
        << (s.reference ? "channel " + std::to_string(*s.reference) : std::string("no channel"))
        << ": " << s.blocks.size() << (s.blocks.size() == 1 ? " block" : " blocks") << " measured, "
        << s.skipped.size() << " skipped\n";
    if (!s.blocks.empty()) {
        char line[256];
        std::snprintf(line, sizeof line, "%2s %17s %27s %15s %17s\n", "ch", "level dBFS",
                      "frequency Hz", "SNR dB", "phase deg");
        out << line;
        const std::size_t channels = s.blocks.front().channels.size();
        for (std::size_t c = 0; c < channels; ++c) {
            // min..max over the blocks where the figure applies
            const auto spread = [&](auto member, const char* format) {
                std::optional<double> lo, hi;
                for (const SeriesBlock& b : s.blocks) {
                    if (const std::optional<double> v = b.channels[c].*member) {
                        lo = lo ? std::min(*lo, *v) : *v;
                        hi = hi ? std::max(*hi, *v) : *v;
                    }
                }
                return lo ? number(*lo, format) + ".." + number(*hi, format) : std::string("n/a");
            };
            std::snprintf(line, sizeof line, "%2zu %17s %27s %15s %17s\n", c,
                          spread(&SeriesChannel::levelDbfs, "%.3f").c_str(),
                          spread(&SeriesChannel::frequencyHz, "%.6f").c_str(),
                          spread(&SeriesChannel::snrDb, "%.2f").c_str(),
                          spread(&SeriesChannel::phaseDeg, "%.3f").c_str());
            out << line;
        }
        out << "(min..max over the measured blocks; level: the fundamental's, or the RMS level of "
               "a channel without a tone)\n";
    }
    constexpr std::size_t listed = 5;
    for (std::size_t i = 0; i < s.skipped.size() && i < listed; ++i) {
        out << "skipped: the block at " << number(s.skipped[i].startSeconds, "%.6f")
            << " s (sample " << s.skipped[i].firstSample << "): " << s.skipped[i].why << '\n';
    }
    if (s.skipped.size() > listed) {
        const std::size_t more = s.skipped.size() - listed;
        out << "skipped: " << more << (more == 1 ? " more block" : " more blocks")
            << " (every one in the JSON, the CSV and the report)\n";
    }
}

} // namespace analyse
