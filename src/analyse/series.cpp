/*
 * Splits a recording into blocks of equal duration, measures each block as a small analysis of its
 * own, and writes the resulting series as JSON, CSV or a text summary. planSeries() fixes the
 * block limits and marks those that a gap, damaged samples or the end of the file spoils.
 * measureSeries() takes that plan: one thread reads the good blocks piece by piece, and workers
 * add each channel's pieces in order into sums shared through a Job. The worker that completes a
 * block's last channel also finds the crosstalk and the phases against the reference channel. A
 * refused plan has no blocks, so its refusal has to be looked at before measuring.
 */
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

// Text beyond 63 characters is cut, not written past the buffer. The general formats used here
// stay far below that.
std::string number(double v, const char* format = "%.6g") {
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// NaN and the infinities get words of their own, because printf would write them as bare "nan" or
// "inf" in the middle of a sentence.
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
    // A loss placed exactly at sample 5000 has end = resume = 5000. One placed to 5000 .. 5009 has
    // end 5000 and resume 5010, and damage in 700 .. 702 has end 700 and resume 703.
    std::int64_t end = 0;
    std::int64_t resume = 0;
    std::string why;
};

// The solution of the 3 x 3 system m x = v by Gaussian elimination with partial pivoting.
std::array<double, 3> solve3(std::array<std::array<double, 3>, 3> m, std::array<double, 3> v) {
    // Both arguments are copies, so the elimination works in place and leaves the caller's sums
    // alone.
    for (std::size_t col = 0; col < 3; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < 3; ++r) {
            if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) {
                pivot = r;
            }
        }
        // The right-hand side has to move with its row, or the equations would be mixed up.
        std::swap(m[col], m[pivot]);
        std::swap(v[col], v[pivot]);
        for (std::size_t r = col + 1; r < 3; ++r) {
            // A pivot of exactly zero gives infinities or NaN here or in the back substitution.
            // They spread into the results, and phase() looks for them, so there is no separate
            // test for a singular matrix.
            const double f = m[r][col] / m[col][col];
            for (std::size_t k = col; k < 3; ++k) {
                m[r][k] -= f * m[col][k];
            }
            v[r] -= f * v[col];
        }
    }
    std::array<double, 3> x{};
    // Counts 2, 1, 0: the test comes before the decrement, so the unsigned index never goes below
    // zero inside the loop.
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
// A cos(w t) + B sin(w t) + C over `count` samples, t counted from the middle of the samples so
// that the three terms are nearly orthogonal. The samples come piece by piece, in order, for
// the channels it fits; its sums are summed sample by sample, so that the pieces' lengths
// leave them to the last bit as they are.
class PhaseFit {
public:
    // `count` must be the total that add() will receive, since it sets both the middle and one
    // entry of the matrix. For four samples the middle is 1.5 and t runs -1.5, -0.5, 0.5, 1.5.
    // `x_` has a place for each channel, fitted or not, so that channel numbers index it directly.
    PhaseFit(double cyclesPerSample, std::size_t count, unsigned channels,
             std::vector<unsigned> fitted)
        : w_(2.0 * std::numbers::pi * cyclesPerSample),
          middle_((static_cast<double>(count) - 1.0) / 2.0), count_(count),
          fitted_(std::move(fitted)), x_(channels) {}

    // The next samples of every channel (those not fitted are not read).
    void add(const std::vector<std::vector<double>>& piece) {
        if (fitted_.empty()) {
            return;
        }
        // The first fitted channel sets the length for all of them; the others must hold at least
        // as many samples in this piece.
        const std::size_t length = piece[fitted_.front()].size();
        cos_.resize(length);
        sin_.resize(length);
        for (std::size_t i = 0; i < length; ++i) {
            // `added_` carries the time on from piece to piece. Starting again at zero for each
            // piece would break the phase at every join.
            const double t = static_cast<double>(added_ + i) - middle_;
            cos_[i] = std::cos(w_ * t);
            sin_[i] = std::sin(w_ * t);
        }
        // The sums of the basis alone are the same for all channels, so they are made once per
        // piece, whatever the number of channels fitted.
        for (std::size_t i = 0; i < length; ++i) {
            cc_ += cos_[i] * cos_[i];
            ss_ += sin_[i] * sin_[i];
            cs_ += cos_[i] * sin_[i];
            c1_ += cos_[i];
            s1_ += sin_[i];
        }
        // Only these three sums differ between channels: the right-hand side of each channel's
        // equations.
        for (const unsigned c : fitted_) {
            const std::vector<double>& x = piece[c];
            std::array<double, 3>& sums = x_[c];
            for (std::size_t i = 0; i < length; ++i) {
                sums[0] += x[i] * cos_[i];
                sums[1] += x[i] * sin_[i];
                sums[2] += x[i];
            }
        }
        // Moved on only after the piece is summed, as the times above start from the old value.
        added_ += length;
    }

    // The phase of x = M cos(w t + phi) + C in radians (A = M cos phi, B = -M sin phi) of a
    // fitted channel; empty when its samples hold none of it.
    std::optional<double> phase(unsigned channel) const {
        // The normal equations of the least squares. The last entry is the sum of 1 over all
        // samples, so the matrix is right only once `count_` samples have been added.
        const std::array<std::array<double, 3>, 3> normal{
            {{cc_, cs_, c1_}, {cs_, ss_, s1_}, {c1_, s1_, static_cast<double>(count_)}}};
        const std::array<double, 3> p = solve3(normal, x_[channel]);
        // Both amplitudes zero means that there is no tone, and atan2(0, 0) would return an angle
        // that means nothing.
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || (p[0] == 0 && p[1] == 0)) {
            return std::nullopt;
        }
        // With A = 0 and B = -1 the samples follow -sin(w t), which is cos(w t + 90 degrees), and
        // atan2(1, 0) gives that quarter turn.
        return std::atan2(-p[1], p[0]);
    }

private:
    // Radians per sample, not per second: the times in the fit are counted in samples.
    double w_;
    double middle_;
    std::size_t count_;
    std::vector<unsigned> fitted_;
    std::vector<std::array<double, 3>> x_; // per channel: sums of x cos, x sin and x
    // Samples taken so far, and so the position of the next piece's first sample.
    std::size_t added_ = 0;
    // Sums of cos cos, sin sin, cos sin, cos and sin over the samples added.
    double cc_ = 0, ss_ = 0, cs_ = 0, c1_ = 0, s1_ = 0;
    std::vector<double> cos_; // the basis over the last piece
    std::vector<double> sin_;
};

} // namespace

// Brings an angle into the range above -180 up to and including 180: 190 becomes -170, -180
// becomes 180, and 540 becomes 180. Each direction thus has one value only.
double wrapDegrees(double degrees) {
    double d = std::fmod(degrees, 360.0);
    if (d <= -180.0) {
        d += 360.0;
    } else if (d > 180.0) {
        d -= 360.0;
    }
    return d;
}

// Works out the blocks without reading any samples. A duration that cannot work gives a plan with
// `refusal` set and no blocks. Otherwise the whole blocks come first, in order, followed by a
// partial one if samples are left over, and each block with a non-empty `why` is to be skipped.
SeriesPlan planSeries(std::int64_t frames, double rateHz, double seconds, std::size_t fftSize,
                      const std::vector<Recording::LossRange>& losses,
                      const std::vector<Recording::Damage>& damage, const std::string& file) {
    SeriesPlan plan;
    // Each limit is rounded from k itself, so rounding errors do not add up. With 0.1 s at
    // 24414.0625 Hz a block is 2441.40625 samples, and the limits are 0, 2441, 4883, 7324: blocks
    // of 2441, 2442 and 2441 samples.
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
    // A block far longer than the file was given frames + 1 above instead of its rounded length,
    // which might not fit the integer. It ends here like any other block that is too long.
    if (plan.blockSamples > frames) {
        plan.refusal = every + " is " + number(perBlock, perBlock < 1e15 ? "%.0f" : "%.6g") +
                       " samples at " + number(rateHz, "%.10g") + " Hz, longer than " + file +
                       " (" + std::to_string(frames) + " samples per channel, " +
                       number(static_cast<double>(frames) / rateHz, "%.10g") +
                       " s): give an --every of at most " +
                       number(static_cast<double>(frames) / rateHz, "%.10g") + " s";
        return plan;
    }
    // The margin of one sample leaves the close cases to the exact test further down. Refusing the
    // clearly short ones here keeps a tiny duration from giving an enormous number of blocks to go
    // through.
    if (perBlock < static_cast<double>(n) - 1) {
        tooShort(number(perBlock, "%.6g"));
        return plan;
    }
    // The whole blocks: block k is [start(k), start(k + 1)), and the last one ends in the file.
    auto whole = static_cast<std::int64_t>(std::floor(static_cast<double>(frames) / perBlock));
    // The quotient can be one too low, as limits are rounded. With 2441.40625 samples per block
    // and a file of 2441 frames it gives 0, yet start(1) is 2441, so one whole block fits.
    while (start(whole + 1) <= frames) {
        ++whole;
    }
    // The opposite correction, for a floating-point quotient that came out too high. After both
    // loops start(whole) <= frames < start(whole + 1).
    while (whole > 0 && start(whole) > frames) {
        --whole;
    }
    // Lengths differ by a sample through the rounding, so the shortest block decides. At 4095.7
    // samples per block the first has 4096 and the second 4095, which is too short for records of
    // 4096.
    std::int64_t shortest = plan.blockSamples;
    for (std::int64_t k = 0; k < whole; ++k) {
        shortest = std::min(shortest, start(k + 1) - start(k));
    }
    if (shortest < n) {
        tooShort(std::to_string(shortest));
        return plan;
    }
    // Every block averages the same number of records, so their figures compare. With a shortest
    // block of 10000 samples and records of 4096 that is 2 records; the samples after them in each
    // block are not measured.
    plan.recordsPerBlock = static_cast<std::size_t>(shortest / n);
    plan.blocks.reserve(static_cast<std::size_t>(whole) + 1);
    for (std::int64_t k = 0; k < whole; ++k) {
        // Block k has to stand at index k, because the gaps below look blocks up by number.
        plan.blocks.push_back({start(k), start(k + 1), {}});
    }
    // The leftover block carries its reason from the start, so it is reported as skipped and never
    // measured.
    if (start(whole) < frames) {
        plan.blocks.push_back({start(whole), frames,
                               "the recording ends " + std::to_string(frames - start(whole)) +
                                   " samples into this block, before its end: a partial block "
                                   "is left out"});
    }
    // The whole block that holds sample s.
    const auto blockOf = [&](std::int64_t s) {
        // The division gives a first guess, which the loops then correct against the rounded
        // limits. The result `whole` stands for a sample behind the last whole block.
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
        // A range 5000 .. 5009 resumes at 5010, the first sample sure to lie after the gap. For an
        // exact place the gap takes no sample with it, so both ends are the same.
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
    // A block keeps the first reason it meets, so sorting makes that the earliest loss. Damage is
    // added after the sort, so a loss is named ahead of damaged samples in the same block.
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
        // Take blocks of 5000 samples and an exact gap at 5000: lo is block 1 and hi, from sample
        // 4999, is block 0. The loop does not run, as the gap falls between two blocks and spoils
        // neither. A gap at 5001 gives block 1 for both, and that block is skipped.
        const std::int64_t hi = blockOf(std::min(gap.resume - 1, frames - 1));
        // The partial block at index `whole` is left alone, as it already has its reason.
        for (std::int64_t k = lo; k <= hi && k < whole; ++k) {
            std::string& why = plan.blocks[static_cast<std::size_t>(k)].why;
            if (why.empty()) {
                why = gap.why;
            }
        }
    }
    return plan;
}

// The channel that phases are measured against: the one set by the user, otherwise one chosen from
// the single analysis. It is settled once for the whole series, so that the blocks' phases
// compare. Empty means that no phases are measured.
std::optional<unsigned> seriesReference(const Settings& settings,
                                        const std::vector<ChannelFigures>& single) {
    return settings.reference ? settings.reference : defaultReference(single);
}

namespace {

// One block on its way through the workers: its records come in pieces of a few records, each
// channel's spectrum and time-domain sums added piece after piece, in order.
struct Job {
    // The per-channel vectors are made at full size here and not resized while workers use them,
    // so different workers can write different channels' elements at the same time.
    Job(std::size_t index, std::int64_t first, std::size_t pieces, unsigned channels,
        unsigned sampleBits)
        : index(index), first(first), pieces(pieces), spectra(channels),
          sums(channels, SampleSums(sampleBits)), figures(channels), power(channels),
          nextPiece(channels, 0), channelsLeft(channels) {}
    std::size_t index;
    // Position in the recording of the block's first sample.
    std::int64_t first;
    std::size_t pieces;
    std::vector<SpectrumAnalyser::Sums> spectra;
    std::vector<SampleSums> sums;
    std::vector<ChannelFigures> figures;
    std::vector<std::vector<double>> power; // each channel's spectrum, once its last piece is in
    std::vector<std::size_t> nextPiece;     // per channel, the piece it takes next (the mutex's)
    // Counts the channels still to be measured. The worker that brings it to zero is the one that
    // finishes the block, so that happens once.
    std::atomic<unsigned> channelsLeft;
    // A block of a single piece keeps it for the phases; a longer one reads its records again.
    std::vector<std::vector<double>> samples;
};

// One read of the recording, shared by as many queue entries as there are channels. It keeps its
// Job alive, and the Job is gone once the last piece and the last worker let go of it.
struct Piece {
    std::shared_ptr<Job> job;
    std::size_t index = 0; // within its block
    std::vector<std::vector<double>> samples;
    // Channels that have not yet taken this piece in.
    std::atomic<unsigned> remaining{0};
};

// The block's figures once every channel's are measured; the phases read its records again
// unless the block kept them. `read` reads frames of every channel.
SeriesBlock finishBlock(
    Job& job, const Settings& settings, std::optional<unsigned> reference,
    const SpectrumAnalyser& analyser, std::size_t count,
    const std::function<std::vector<std::vector<double>>(std::int64_t, std::int64_t)>& read) {
    // Crosstalk compares channels with each other, so it has to wait until all spectra are there.
    // They are not needed afterwards and are freed at once.
    measureCrosstalk(job.figures, job.power, analyser.window().lobeHalfWidth(), settings.driven);
    job.power.clear();
    SeriesBlock block;
    block.firstSample = job.first;
    block.startSeconds = static_cast<double>(job.first) / settings.sampleRateHz;
    for (const ChannelFigures& f : job.figures) {
        SeriesChannel c;
        c.channel = f.channel;
        // A tone on a channel found idle does not count. Its level is then the RMS level, and its
        // frequency, SNR and THD stay empty.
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
    // No phases without a reference channel that has a tone in this very block; the other figures
    // are returned all the same.
    if (!reference || *reference >= block.channels.size() || !block.channels[*reference].tone) {
        return block;
    }
    const ChannelFigures& ref = job.figures[*reference];
    const unsigned width = analyser.window().lobeHalfWidth();
    // The reference, then the channels with the same tone as its (within its main lobe):
    // another frequency has no phase against it.
    std::vector<unsigned> fitted{*reference};
    for (const SeriesChannel& c : block.channels) {
        const ChannelFigures& f = job.figures[c.channel];
        // Bin numbers are unsigned, so the smaller is taken from the larger. With a lobe half
        // width of 4, bins 1000 and 1004 count as the same tone, and 1000 and 1005 do not.
        const std::size_t apart = f.fundamentalBin > ref.fundamentalBin
                                      ? f.fundamentalBin - ref.fundamentalBin
                                      : ref.fundamentalBin - f.fundamentalBin;
        if (c.tone && apart <= width && c.channel != *reference) {
            fitted.push_back(c.channel);
        }
    }
    // All channels are fitted at the reference's frequency. Fitted at slightly different ones,
    // their phases would drift apart through the block and the difference would depend on where
    // time zero lies.
    PhaseFit fit(*ref.fundamentalHz / settings.sampleRateHz, count,
                 static_cast<unsigned>(block.channels.size()), fitted);
    // A block of one piece was kept in memory and holds exactly `count` samples, so it is added in
    // one go and then freed.
    if (!job.samples.empty()) {
        fit.add(job.samples);
        job.samples.clear();
    } else {
        // A few frames at a time: however many blocks are finished at once, what they read
        // stays small beside the pieces.
        constexpr std::int64_t frames = 16384;
        for (std::int64_t at = 0; at < static_cast<std::int64_t>(count); at += frames) {
            fit.add(read(job.first + at, std::min(frames, static_cast<std::int64_t>(count) - at)));
        }
    }
    // If the reference itself has no phase, there is nothing to subtract, and no channel gets one.
    const std::optional<double> refPhase = fit.phase(*reference);
    if (!refPhase) {
        return block;
    }
    for (const unsigned c : fitted) {
        if (c == *reference) {
            block.channels[c].phaseDeg = 0.0;
        } else if (const std::optional<double> p = fit.phase(c)) {
            // The difference of two angles can leave the range: 170 minus -170 is 340 degrees,
            // which becomes -20.
            block.channels[c].phaseDeg = wrapDegrees((*p - *refPhase) * 180.0 / std::numbers::pi);
        }
    }
    return block;
}

} // namespace

// Runs one reader thread and a set of workers while the calling thread waits and reports progress.
// Blocks may be completed in any order but are returned in the order of the plan. The first
// exception from any of these threads stops the others and is thrown again here, after all have
// ended.
Series measureSeries(Recording& recording, const SeriesPlan& plan, const Settings& settings,
                     double seconds, std::optional<unsigned> reference,
                     const SpectrumAnalyser& analyser,
                     const std::function<void(const SeriesProgress&)>& progress) {
    Series series;
    series.blockSeconds = seconds;
    series.blockSamples = plan.blockSamples;
    series.recordsPerBlock = plan.recordsPerBlock;
    series.reference = reference;
    // Pointers into the caller's plan, which must stay unchanged until the threads have ended.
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
    const std::size_t n = settings.fftSize;
    const std::size_t count = plan.recordsPerBlock * n;
    // One place per measured block, filled by its index, so that the order of completion does not
    // matter.
    std::vector<std::optional<SeriesBlock>> results(total);

    // A block is read in pieces of whole records, of at most 8 MiB as doubles (one record at
    // least), and a bounded number of pieces is held at once: enough to keep every worker busy
    // while the next piece is read, and at least two (one read while one is transformed). The
    // memory is the same whatever the blocks' length.
    const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 64);
    const double recordBytes = static_cast<double>(n) * channels * sizeof(double);
    constexpr double pieceBudgetBytes = 8.0 * 1024 * 1024;
    // With records of 65536 samples and 4 channels a record takes 2 MiB, so a piece holds 4. A
    // block of 10 records then makes 3 pieces, of 4, 4 and 2 records.
    const auto pieceRecords = static_cast<std::size_t>(
        std::clamp(std::floor(pieceBudgetBytes / recordBytes), 1.0,
                   std::max(1.0, static_cast<double>(plan.recordsPerBlock))));
    const std::size_t pieces = (plan.recordsPerBlock + pieceRecords - 1) / pieceRecords;
    constexpr double budgetBytes = 96.0 * 1024 * 1024;
    // For those 8 MiB pieces the budget allows 12 at once; with 8 workers the limit is 10, two
    // more than the workers. At least two are allowed even when a single piece exceeds the budget.
    const auto held = static_cast<std::size_t>(
        std::clamp(std::floor(budgetBytes / (recordBytes * static_cast<double>(pieceRecords))), 2.0,
                   static_cast<double>(workers + 2)));

    // Guards everything the threads share below, the jobs' `nextPiece` and the writes to `results`
    // included. `changed` is signalled after each change that another thread may be waiting for.
    std::mutex mutex;
    std::condition_variable changed;
    // One entry per piece and channel, so the channels of a piece can be worked on side by side.
    std::deque<std::pair<std::shared_ptr<Piece>, unsigned>> queue;
    // Pieces whose memory is in use or about to be; the reader waits while it has reached `held`.
    std::size_t inFlight = 0;
    std::size_t done = 0;
    bool readerDone = false;
    std::exception_ptr failure;
    // Only the first exception is kept, as later ones are often its consequences. Everyone is
    // woken, because the reader, the workers and the caller all wait on the same condition.
    const auto fail = [&](std::exception_ptr e) {
        const std::lock_guard lock(mutex);
        if (!failure) {
            failure = e;
        }
        changed.notify_all();
    };
    // The reader and the blocks' phases read the recording in turn.
    std::mutex reading;
    // The lock covers the whole read, since the Recording object is shared. It is not taken while
    // `mutex` is held, so the two locks cannot block each other.
    const auto read = [&](std::int64_t first, std::int64_t frames) {
        const std::lock_guard lock(reading);
        return recording.read(first, frames);
    };

    std::thread reader([&] {
        try {
            for (std::size_t i = 0; i < total; ++i) {
                // The job belongs to its pieces; the reader holds it only while it reads the
                // block.
                const auto job = std::make_shared<Job>(i, measured[i]->first, pieces, channels,
                                                       settings.sampleBits);
                for (std::size_t k = 0; k < pieces; ++k) {
                    {
                        std::unique_lock lock(mutex);
                        // Waits for a free place before reading, so the memory limit holds before
                        // the samples are allocated. A failure elsewhere ends the wait as well, or
                        // the reader could never be joined.
                        changed.wait(lock, [&] { return inFlight < held || failure; });
                        if (failure) {
                            return;
                        }
                        ++inFlight;
                    }
                    auto piece = std::make_shared<Piece>();
                    piece->job = job;
                    piece->index = k;
                    // The last piece takes what is left: with 10 records in pieces of 4, piece 2
                    // has 10 - 8 = 2.
                    const std::size_t records =
                        std::min(pieceRecords, plan.recordsPerBlock - k * pieceRecords);
                    piece->samples =
                        read(job->first + static_cast<std::int64_t>(k * pieceRecords * n),
                             static_cast<std::int64_t>(records * n));
                    // Set before the piece enters the queue, as a worker may count it down as soon
                    // as it is there.
                    piece->remaining = channels;
                    const std::lock_guard lock(mutex);
                    for (unsigned c = 0; c < channels; ++c) {
                        queue.emplace_back(piece, c);
                    }
                    changed.notify_all();
                }
            }
        } catch (...) {
            fail(std::current_exception());
        }
        // Reached after an exception too. Without this flag the workers would go on waiting for
        // pieces once the queue is empty.
        const std::lock_guard lock(mutex);
        readerDone = true;
        changed.notify_all();
    });

    const auto work = [&] {
        // Scratch space of this worker, reused from piece to piece and not shared.
        SpectrumAnalyser::Workspace workspace;
        try {
            for (;;) {
                std::shared_ptr<Piece> piece;
                unsigned c = 0;
                {
                    // The first piece of a channel whose pieces before it are in.
                    std::unique_lock lock(mutex);
                    auto ready = queue.end();
                    // A channel's piece is ready only when the one before it has been added. So
                    // one worker at a time touches a channel's sums, they need no lock, and they
                    // are added in order. Entries that are not ready stay queued, and the worker
                    // waits on; it leaves only when the queue is empty and the reader is done, or
                    // on a failure.
                    changed.wait(lock, [&] {
                        ready = std::find_if(queue.begin(), queue.end(), [](const auto& task) {
                            return task.first->job->nextPiece[task.second] == task.first->index;
                        });
                        return ready != queue.end() || (queue.empty() && readerDone) || failure;
                    });
                    if (failure || ready == queue.end()) {
                        return;
                    }
                    // The iterator found in the wait is still valid, because the lock has been
                    // held since.
                    std::tie(piece, c) = std::move(*ready);
                    queue.erase(ready);
                }
                Job& job = *piece->job;
                std::vector<double>& samples = piece->samples[c];
                analyser.add(samples, job.spectra[c], workspace);
                job.sums[c].add(samples);
                // The swap gives the memory back now, where clear() would keep it. A block of one
                // piece keeps its samples, which the phases need.
                if (job.pieces > 1) {
                    std::vector<double>().swap(samples);
                }
                const bool last = piece->index + 1 == job.pieces;
                if (last) {
                    // The last piece completes the channel. Both measurements read the spectrum,
                    // so its power is moved into the job only after them.
                    ChannelSpectrum spectrum = analyser.finish(std::move(job.spectra[c]));
                    job.figures[c] =
                        measureChannel(c, job.sums[c], spectrum, settings, analyser.window());
                    // Two tones are an intermodulation test, as in the single analysis: no SNR
                    // or THD that reads f2 as a spur.
                    measureIntermodulation(job.figures[c], spectrum.power, settings,
                                           analyser.window());
                    job.power[c] = std::move(spectrum.power);
                }
                {
                    const std::lock_guard lock(mutex);
                    // Makes the channel's next piece ready. The lock also hands the sums written
                    // above over to whichever worker takes that piece.
                    ++job.nextPiece[c];
                    // In a longer block the piece's place is free once all channels are through. A
                    // single piece passes its samples to the job instead and keeps its place until
                    // the block is finished, as its memory is still in use.
                    if (--piece->remaining == 0) {
                        if (job.pieces > 1) {
                            --inFlight;
                        } else {
                            job.samples = std::move(piece->samples);
                        }
                    }
                    changed.notify_all();
                }
                // Counted down after the section above, so by the time it reaches zero each
                // channel has let go of the last piece and a single piece's samples are in the
                // job.
                if (last && --job.channelsLeft == 0) {
                    // `job` is only a reference through the piece. Holding the job itself lets the
                    // piece go before the phases are worked out.
                    std::shared_ptr<Job> keep = piece->job;
                    piece.reset();
                    // Called without the lock, since it may read the file and fit sines for a
                    // while; the other workers carry on.
                    SeriesBlock block =
                        finishBlock(*keep, settings, reference, analyser, count, read);
                    const std::lock_guard lock(mutex);
                    results[keep->index] = std::move(block);
                    if (keep->pieces == 1) {
                        --inFlight;
                    }
                    ++done;
                    changed.notify_all();
                }
            }
        } catch (...) {
            fail(std::current_exception());
        }
    };
    std::vector<std::thread> threads;
    // A channel of a block occupies one worker at a time, so more threads than blocks times
    // channels would stand idle. With no block to measure none is started, and the wait below ends
    // at once.
    for (std::size_t t = 0; t < std::min(workers, total * channels); ++t) {
        threads.emplace_back(work);
    }
    const auto began = std::chrono::steady_clock::now();
    {
        std::unique_lock lock(mutex);
        // Each signal wakes this loop, and so does a second without one, so progress is reported
        // at least about once a second while blocks are under way. It is not called once all are
        // done.
        while (done < total && !failure) {
            changed.wait_for(lock, std::chrono::seconds(1));
            if (progress && done < total && !failure) {
                const SeriesProgress p{
                    done, total,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - began)
                        .count()};
                // Released during the callback, so that slow output does not hold up the workers.
                // `done` and `failure` are looked at again afterwards.
                lock.unlock();
                progress(p);
                lock.lock();
            }
        }
    }
    // All threads must be joined before an exception leaves this function, because destroying a
    // running std::thread ends the program. After the joins, `failure` and `results` can be read
    // without the lock.
    reader.join();
    for (std::thread& t : threads) {
        t.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    series.blocks.reserve(total);
    // Without a failure the wait ended with done == total, so each place is filled.
    for (std::optional<SeriesBlock>& b : results) {
        series.blocks.push_back(std::move(*b));
    }
    return series;
}

// Gives the measured and the skipped blocks as two separate lists; first_sample lets a reader put
// them back in order. Figures that do not apply to a channel are null.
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
    // 17 significant digits are enough to get any double back exactly. A missing figure gives an
    // empty field, not a zero.
    return v ? number(*v, "%.17g") : std::string();
}

std::string csvText(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // A quote inside a quoted field is doubled: a"b is written as "a""b". Commas and line
        // breaks need nothing more than the outer quotes.
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return out + "\"";
}

} // namespace

// Writes a row per channel for each measured block and a single row for a skipped one, merged by
// first sample. Both lists must be in ascending order, as measureSeries() leaves them.
void writeSeriesCsv(const Series& s, std::ostream& out) {
    out << "start_s,first_sample,channel,tone,level_dbfs,dc_dbfs,dc_codes,frequency_hz,snr_db,"
           "thd_db,thd_is_bound,phase_deg,note\n";
    std::size_t skip = 0;
    const auto skippedRow = [&](const SkippedBlock& k) {
        // The fields from channel to phase_deg stay empty, so that the reason lands in the note
        // column.
        out << csvNumber(k.startSeconds) << ',' << k.firstSample << ",,,,,,,,,,,"
            << csvText("skipped: " + validUtf8(k.why)) << '\n';
    };
    for (const SeriesBlock& b : s.blocks) {
        // Writes the skipped blocks that lie before this one. `skip` moves on through all blocks,
        // so none is written twice.
        for (; skip < s.skipped.size() && s.skipped[skip].firstSample < b.firstSample; ++skip) {
            skippedRow(s.skipped[skip]);
        }
        for (const SeriesChannel& c : b.channels) {
            // The bound flag is empty when there is no THD, as 0 would claim a measured value. The
            // comma before the line end leaves the note empty.
            out << csvNumber(b.startSeconds) << ',' << b.firstSample << ',' << c.channel << ','
                << (c.tone ? 1 : 0) << ',' << csvNumber(c.levelDbfs) << ',' << csvNumber(c.dcDbfs)
                << ',' << csvNumber(c.dcCodes) << ',' << csvNumber(c.frequencyHz) << ','
                << csvNumber(c.snrDb) << ',' << csvNumber(c.thdDb) << ','
                << (c.thdDb ? (c.thdIsBound ? "1" : "0") : "") << ',' << csvNumber(c.phaseDeg)
                << ",\n";
        }
    }
    // What lies after the last measured block, such as a partial block at the end, or all skipped
    // blocks when none was measured.
    for (; skip < s.skipped.size(); ++skip) {
        skippedRow(s.skipped[skip]);
    }
}

// Condenses the series for the terminal: one range per figure and channel, then the first few
// skipped blocks with their reasons.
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
        // Each block has the recording's channels in the same order, so the first block's count
        // serves for all. It needs at least one block, which the test above makes sure of.
        const std::size_t channels = s.blocks.front().channels.size();
        for (std::size_t c = 0; c < channels; ++c) {
            // min..max over the blocks where the figure applies
            const auto spread = [&](auto member, const char* format) {
                // Both are set from the first value found, so testing `lo` alone is enough. A
                // channel for which the figure is missing in every block gets "n/a".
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
    // With 8 skipped blocks, five are listed and the last line says "3 more blocks".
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
