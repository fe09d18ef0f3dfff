// The whole recorder against the truth of the file it wrote: recordings on the simulated bench
// on virtual time, with bytes lost at random (anywhere from the first byte to the last reads,
// from one byte to thousands of frames, alone, in pairs and in clusters), at the default rate
// and the top one, the ADC's crystal anywhere within +-200 ppm.
//
// The ADC's test pattern makes every written frame tell which ADC frame it is: channel 0 holds
// 0x02A5A5 * n (mod 2^24), and 0x02A5A5 is odd, so n mod 2^24 comes back from it; the other
// seven channels must then hold their own ramps at that n. A frame the frame cutter joined from
// two ADC frames fails that test on some channel (a match of all eight by chance would need 168
// bits to agree), so every jump in the file and every frame that is not the ADC's is known
// exactly. The simulated module says which stream bytes it lost, so each jump's bytes are known
// too. The sidecar is held to that truth: every event holds a real gap, every gap that breaks
// the frames (or is as large as the time check's stated limit) is in an event, the bytes said
// missing are those lost, and the file, the sidecar and the exit status agree.
//
// ADCBOARD_CAMPAIGN_RUNS and ADCBOARD_CAMPAIGN_SEED set a longer campaign
// (scripts/loss-campaign.sh); a failure prints its seed and its bench words.
#include "platform/sim/adc.h"
#include "platform/sim/bench.h"
#include "platform/sim/scenario.h"
#include "platform/sim/virtualClock.h"
#include "record/recorder.h"
#include "scratchDir.h"

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t slowRateHz = 24414;
constexpr std::uint32_t fastRateHz = 195312; // the top rate the recorder offers
constexpr std::uint64_t bytesPerFrame = 64;
constexpr unsigned channels = 8;

double frameRate(std::uint32_t rateHz) {
    return rateHz == slowRateHz ? 24414.0625 : 195312.5;
}

// What the recorder promises, by rate: every gap of `sure` bytes or more is reported (in the
// first `startSeconds` of the stream `sureAtStart`), and a report's bytes missing are within
// `bytes` + `fraction` of the bytes lost in its range.
struct Limits {
    std::uint64_t sureAtStart;
    std::uint64_t sure;
    double bytes;
    double fraction;
};
constexpr double startSeconds = 0.1;
constexpr Limits slowLimits{16384, 8192, 2048, 0.02};
constexpr Limits fastLimits{131072, 65536, 8192, 0.05};
// A gap too small to be seen lifts the time check's line, and may be counted into a report that
// follows it within this much stream.
constexpr double unseenReachSeconds = 2;

const Limits& limits(std::uint32_t rateHz) {
    return rateHz == slowRateHz ? slowLimits : fastLimits;
}

// Runs under the sanitizers are many times slower (about a second each under AddressSanitizer,
// more under ThreadSanitizer): fewer of them by default.
#if defined(__has_feature)
#define CAMPAIGN_HAS_FEATURE(x) __has_feature(x)
#else
#define CAMPAIGN_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_THREAD__) || CAMPAIGN_HAS_FEATURE(thread_sanitizer)
constexpr unsigned defaultRuns = 12;
#elif defined(__SANITIZE_ADDRESS__) || CAMPAIGN_HAS_FEATURE(address_sanitizer)
constexpr unsigned defaultRuns = 40;
#else
constexpr unsigned defaultRuns = 250;
#endif

// ---- The scenario ----

struct Lose {
    std::uint64_t offset;
    std::uint64_t count;
};

struct Scenario {
    std::uint32_t rateHz;
    int ppm;
    std::uint64_t samples;
    std::vector<Lose> losses;
    std::string moreWords = {}; // other faults of the bench, as its words

    std::string words() const {
        std::string w = "ppm=" + std::to_string(ppm);
        for (const Lose& l : losses) {
            w += ",lose=" + std::to_string(l.offset) + ":" + std::to_string(l.count);
        }
        return moreWords.empty() ? w : w + "," + moreWords;
    }
    std::string describe() const {
        std::ostringstream o;
        o << rateHz << " Hz, " << samples << " samples ("
          << static_cast<double>(samples) / frameRate(rateHz) << " s), ADCBOARD_SIM=" << words();
        return o.str();
    }
};

Scenario draw(unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    Scenario s;
    s.rateHz = unit(random) < 0.5 ? slowRateHz : fastRateHz;
    s.ppm = static_cast<int>(std::lround(-200 + 400 * unit(random)));
    const double seconds = s.rateHz == slowRateHz ? 2 + 4 * unit(random) : 1.5 + 2.5 * unit(random);
    s.samples = static_cast<std::uint64_t>(seconds * frameRate(s.rateHz));
    const double byteRate = frameRate(s.rateHz) * bytesPerFrame;
    const double length = static_cast<double>(s.samples * bytesPerFrame);
    const double u = unit(random);
    const int count = u < 0.4 ? 1 : u < 0.65 ? 2 : 3 + static_cast<int>(3 * unit(random));
    // The first one: at the first byte, in the first half second, in the last reads, or anywhere.
    const double where = unit(random);
    double at = where < 0.05   ? 0
                : where < 0.3  ? 0.5 * byteRate * unit(random)
                : where < 0.45 ? length - 0.3 * byteRate * unit(random)
                               : length * unit(random);
    for (int i = 0; i < count; ++i) {
        // From one byte to 4000 frames, evenly on a log scale; half of them whole frames.
        auto size = static_cast<std::uint64_t>(std::exp(unit(random) * std::log(256000.0)));
        if (unit(random) < 0.5) {
            size = std::max<std::uint64_t>(bytesPerFrame, size / bytesPerFrame * bytesPerFrame);
        }
        size = std::max<std::uint64_t>(1, size);
        auto offset = static_cast<std::uint64_t>(std::max(0.0, at));
        if (unit(random) < 0.5) {
            offset = offset / bytesPerFrame * bytesPerFrame;
        }
        if (!s.losses.empty() && offset <= s.losses.back().offset + s.losses.back().count) {
            offset = s.losses.back().offset + s.losses.back().count + 1;
        }
        s.losses.push_back({offset, size});
        // The next one 0.01 s to 2 s of stream later.
        at = static_cast<double>(offset + size) +
             byteRate * std::exp(std::log(0.01) + unit(random) * std::log(200.0));
    }
    return s;
}

// ---- The truth, from the file and the module ----

// The inverse of channel 0's slope modulo 2^24 (Newton's iteration: each step doubles the bits).
constexpr std::uint32_t slopeInverse() {
    const std::uint32_t a = 0x02A5A5;
    std::uint32_t x = a;
    for (int i = 0; i < 5; ++i) {
        x *= 2 - a * x;
    }
    return x & 0xFFFFFF;
}
static_assert(((slopeInverse() * 0x02A5A5u) & 0xFFFFFF) == 1);

// A run of written frames where the file is not the ADC's stream taken in order: `first` is the
// first frame that is not the successor of the one before it (or, at 0, not ADC frame 0);
// frames first..last-1 are not the ADC's (joined from two), `last` is the ADC frame after the
// gap (`last` = `first` for a plain jump). Stream bytes [from, to) held the gap, `lost` of them
// never came from the module.
struct TrueGap {
    std::uint64_t first;
    std::uint64_t last;
    std::uint64_t from;
    std::uint64_t to;
    std::uint64_t lost;
    std::uint64_t joined; // frames written that are not the ADC's
};

struct Truth {
    std::vector<std::optional<std::uint64_t>> adcFrame; // per written frame, when it is one
    std::vector<TrueGap> gaps;
};

Truth findTruth(const std::vector<std::int32_t>& samples, std::uint64_t frames,
                const std::vector<sim::Loss>& lost) {
    Truth t;
    t.adcFrame.resize(frames);
    std::uint64_t previous = 0; // the last ADC frame seen, to unwrap n mod 2^24
    for (std::uint64_t k = 0; k < frames; ++k) {
        std::uint32_t code[channels];
        for (unsigned c = 0; c < channels; ++c) {
            code[c] = static_cast<std::uint32_t>(samples[k * channels + c] >> 8) & 0xFFFFFF;
        }
        const std::uint64_t n24 = (std::uint64_t{code[0]} * slopeInverse()) & 0xFFFFFF;
        bool all = true;
        for (unsigned c = 0; c < channels && all; ++c) {
            all = sim::Adc::sample(c, n24) == code[c];
        }
        // A frame joined from the first byte of one frame and the rest of another differs from
        // the latter only in the even channels' top bits, which is the ramp of the frame 2^23
        // further on: a jump that far (no run loses more than a few thousand frames) is a joined
        // frame, not the ADC's.
        const std::uint64_t step = (n24 - previous) & 0xFFFFFF;
        if (all && step < (std::uint64_t{1} << 22)) {
            previous += step;
            t.adcFrame[k] = previous;
        }
    }
    std::uint64_t next = 0; // the ADC frame the next written frame should be
    for (std::uint64_t k = 0; k < frames;) {
        if (t.adcFrame[k] == next) {
            ++next;
            ++k;
            continue;
        }
        TrueGap g{k, k, next * bytesPerFrame, 0, 0, 0};
        while (k < frames && !t.adcFrame[k]) {
            ++k;
        }
        g.joined = k - g.first;
        std::uint64_t after = next + g.joined; // no ADC frame after the joined ones: the end
        if (k < frames) {
            after = *t.adcFrame[k];
            g.last = k;
            next = after + 1;
            ++k;
        } else {
            g.last = frames - 1;
        }
        g.to = after * bytesPerFrame;
        t.gaps.push_back(g);
    }
    // Each run the module lost belongs to the first gap whose bytes it touches: a run may begin
    // in the idle clocks that end the frame before the gap, which leaves that frame whole.
    for (const sim::Loss& l : lost) {
        for (TrueGap& g : t.gaps) {
            if (l.offset < g.to && l.offset + l.count > g.from) {
                g.lost += l.count;
                break;
            }
        }
    }
    return t;
}

struct Wav {
    SF_INFO info{};
    std::vector<std::int32_t> samples;
};

Wav readWav(const std::string& path) {
    Wav w;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &w.info);
    if (file == nullptr) {
        return w;
    }
    w.samples.resize(static_cast<std::size_t>(w.info.frames * w.info.channels));
    w.info.frames = sf_readf_int(file, w.samples.data(), w.info.frames);
    sf_close(file);
    return w;
}

// ---- One run ----

struct Event {
    std::uint64_t first; // sampleIndex
    std::uint64_t last;  // sampleIndexLast
    std::optional<std::uint64_t> missing;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> uncertain;
    std::string cause;
    // What it speaks for: its range, with the uncertain frames (for a break in a step of the
    // clock, the step's range, where whole frames may be missing beside the break).
    std::uint64_t from = 0;
    std::uint64_t to = 0;
};

std::string describe(const Truth& t, const std::vector<Event>& events) {
    std::ostringstream o;
    o << "  true gaps (first..last frame, stream bytes, lost, joined):";
    for (const TrueGap& g : t.gaps) {
        o << " [" << g.first << ".." << g.last << " " << g.from << "-" << g.to << " " << g.lost
          << " " << g.joined << "]";
    }
    o << "\n  events (range, missing, cause):";
    for (const Event& e : events) {
        o << " [" << e.first << ".." << e.last;
        if (e.from != e.first || e.to != e.last) {
            o << " over " << e.from << ".." << e.to;
        }
        o << " " << (e.missing ? std::to_string(*e.missing) : "null") << " " << e.cause << "]";
    }
    return o.str();
}

// Checks one recording; what is wrong goes to `why`.
void check(const Scenario& s, std::ostringstream& why) {
    sim::bench().reset(sim::Bench::Scenario::Configured);
    sim::virtualClock().reset(1000);
    std::ostringstream warnings;
    sim::configure(sim::bench(), s.words(), warnings);
    if (!warnings.str().empty()) {
        why << "  the bench refused its words: " << warnings.str() << "\n";
        return;
    }
    testsupport::ScratchDir dir;
    record::RecordOptions o;
    o.output = dir.file("campaign.wav");
    o.quiet = true;
    o.rateHz = s.rateHz;
    o.samples = s.samples;
    std::atomic<bool> stop{false};
    std::FILE* messages = std::tmpfile();
    testing::internal::CaptureStdout(); // the board's progress lines
    const record::RecordOutcome outcome = record::recordToFile(o, stop, messages);
    testing::internal::GetCapturedStdout();
    std::fclose(messages);

    // The module's losses on the recording's stream: the last restart (the purge before the
    // first read). Every lose= word falls on it too.
    std::vector<sim::Loss> lost;
    std::uint32_t stream = 0;
    for (const sim::Loss& l : sim::bench().losses()) {
        stream = std::max(stream, l.restart);
    }
    for (const sim::Loss& l : sim::bench().losses()) {
        if (l.restart == stream) {
            lost.push_back(l);
        }
    }

    const Wav w = readWav(o.output);
    if (w.info.channels != static_cast<int>(channels) ||
        static_cast<std::uint64_t>(w.info.frames) != s.samples) {
        why << "  the file holds " << w.info.frames << " frames of " << w.info.channels
            << " channels, not " << s.samples << " of " << channels << "\n";
        return;
    }
    const auto frames = static_cast<std::uint64_t>(w.info.frames);
    const Truth t = findTruth(w.samples, frames, lost);
    // The harness's own premise: every lose= run that lies before the last frame written is
    // among the stream's losses.
    const std::uint64_t lastByte =
        t.adcFrame[frames - 1] ? (*t.adcFrame[frames - 1] + 1) * bytesPerFrame : t.gaps.back().to;
    for (const Lose& l : s.losses) {
        const bool seen = std::any_of(lost.begin(), lost.end(), [&](const sim::Loss& m) {
            return m.offset <= l.offset && l.offset < m.offset + m.count;
        });
        if (l.offset < lastByte && !seen) {
            why << "  lose=" << l.offset << ":" << l.count
                << " is not among the module's losses on the recording's stream\n";
        }
    }

    nlohmann::json j;
    {
        std::ifstream in(outcome.sidecarPath);
        j = nlohmann::json::parse(in, nullptr, false);
    }
    if (j.is_discarded() || !j.contains("losses")) {
        why << "  no readable sidecar at " << outcome.sidecarPath << "\n";
        return;
    }
    std::vector<Event> events;
    for (const auto& l : j["losses"]) {
        Event e{l["sampleIndex"], l["sampleIndexLast"], std::nullopt, std::nullopt, l["cause"]};
        if (!l["bytesMissing"].is_null()) {
            e.missing = l["bytesMissing"].get<std::uint64_t>();
        }
        e.from = e.first;
        e.to = e.last;
        if (l.contains("uncertainFrames")) {
            e.uncertain = {l["uncertainFrames"][0], l["uncertainFrames"][1]};
            e.from = std::min(e.from, e.uncertain->first);
            e.to = std::max(e.to, e.uncertain->second);
        }
        events.push_back(e);
    }
    const std::size_t before = why.str().size();

    // The file, the sidecar and the exit status agree.
    if (j["samplesWritten"] != frames) {
        why << "  the sidecar says " << j["samplesWritten"] << " samples, the file holds " << frames
            << "\n";
    }
    const int status = events.empty() ? record::exitComplete : record::exitDataLost;
    if (outcome.exitStatus != status) {
        why << "  exit status " << outcome.exitStatus << " with " << events.size()
            << " events in the sidecar\n";
    }
    // Bytes before the first whole frame are not a loss: the stream starts at a frame edge, so
    // the only bytes skipped are those of frames a loss broke before the first frame written.
    if (t.adcFrame[0]) {
        const std::uint64_t lostBefore =
            t.gaps.empty() || t.gaps[0].first != 0 ? 0 : t.gaps[0].lost;
        if (j["leadingBytesSkipped"] != *t.adcFrame[0] * bytesPerFrame - lostBefore) {
            why << "  " << j["leadingBytesSkipped"]
                << " leading bytes skipped; the file starts at ADC frame " << *t.adcFrame[0]
                << " with " << lostBefore << " bytes lost before it\n";
        }
    }

    const Limits& l = limits(s.rateHz);
    const double byteRate = frameRate(s.rateHz) * bytesPerFrame;
    const auto meets = [](const Event& e, const TrueGap& g) {
        return e.from <= g.last && g.first <= e.to;
    };
    std::vector<bool> covered(t.gaps.size(), false);
    // How many events speak for each gap: a size is held to the gaps only it speaks for.
    std::vector<unsigned> speakers(t.gaps.size(), 0);
    for (const Event& e : events) {
        for (std::size_t g = 0; g < t.gaps.size(); ++g) {
            speakers[g] += meets(e, t.gaps[g]) ? 1 : 0;
        }
    }
    // Bytes the module lost after the file's last frame, which the reader reads on over to
    // settle a step of the clock: a step that reaches the file's end may be theirs.
    const bool lostAfterTheEnd = std::any_of(lost.begin(), lost.end(), [&](const sim::Loss& m) {
        return m.offset + m.count > lastByte;
    });
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        // Ranges in order, inside the file.
        if (e.first > e.last || e.to >= frames) {
            why << "  event " << i << " [" << e.first << ", " << e.last << "] (over [" << e.from
                << ", " << e.to << "]) is not a range inside the file's " << frames << " frames\n";
        }
        if (i > 0 && e.first < events[i - 1].first) {
            why << "  event " << i << " at " << e.first << " comes after one at "
                << events[i - 1].first << "\n";
        }
        if (e.uncertain && (e.uncertain->first > e.last || e.uncertain->second < e.first ||
                            e.uncertain->first > e.uncertain->second)) {
            why << "  event " << i << "'s uncertain frames [" << e.uncertain->first << ", "
                << e.uncertain->second << "] do not meet its range\n";
        }
        // Every event holds a real gap.
        std::uint64_t inside = 0;
        std::uint64_t ownedBelow = 0; // gaps others speak for, or the clock may not have seen
        bool any = false;
        for (std::size_t g = 0; g < t.gaps.size(); ++g) {
            if (meets(e, t.gaps[g])) {
                any = true;
                covered[g] = true;
                inside += t.gaps[g].lost;
                const TrueGap& gap = t.gaps[g];
                if (speakers[g] > 1 ||
                    gap.lost < (gap.from < startSeconds * byteRate ? l.sureAtStart : l.sure)) {
                    ownedBelow += gap.lost;
                }
            }
        }
        // A step of the clock that reaches the file's end, of unknown size: its gap may lie
        // after the end.
        if (!any && !e.missing && e.to + 1 == frames && lostAfterTheEnd) {
            continue;
        }
        if (!any) {
            why << "  event " << i << " [" << e.from << ", " << e.to << "] (" << e.cause
                << ") holds no gap\n";
            continue;
        }
        // A break in the frames is placed exactly: its one sample is the first after a gap.
        if (e.cause == "frame break" &&
            (e.first != e.last || std::none_of(t.gaps.begin(), t.gaps.end(), [&](const TrueGap& g) {
                 return g.last == e.first;
             }))) {
            why << "  frame break event " << i << " [" << e.first << ", " << e.last
                << "] is not at the first sample after a gap\n";
        }
        // Its size: the bytes lost in its range, and perhaps those of gaps too small to be seen
        // just before it; gaps in it below the limit may have gone unseen by the clock.
        if (e.missing) {
            const std::uint64_t at = [&] {
                for (std::uint64_t k = e.from + 1; k-- > 0;) {
                    if (t.adcFrame[k]) {
                        return *t.adcFrame[k] * bytesPerFrame;
                    }
                }
                return std::uint64_t{0};
            }();
            double unseen = 0;
            for (const TrueGap& g : t.gaps) {
                if (g.last < e.from && g.to + unseenReachSeconds * byteRate >= at &&
                    g.lost < (g.from < startSeconds * byteRate ? l.sureAtStart : l.sure)) {
                    unseen += static_cast<double>(g.lost);
                }
            }
            const double truth = static_cast<double>(inside);
            const auto said = static_cast<double>(*e.missing);
            const double within = l.bytes + l.fraction * truth;
            if (said > truth + unseen + within ||
                said < truth - static_cast<double>(ownedBelow) - within) {
                why << "  event " << i << " [" << e.from << ", " << e.to << "] says " << *e.missing
                    << " bytes missing; " << inside << " were lost in its range"
                    << (unseen > 0 ? " and " + std::to_string(static_cast<std::uint64_t>(unseen)) +
                                         " unseen before it"
                                   : "")
                    << "\n";
            }
        }
    }
    // Every gap that breaks the frames is found where it is, and every gap at or above the
    // stated limit; a frame that is not the ADC's lies in an event's uncertain frames.
    for (std::size_t g = 0; g < t.gaps.size(); ++g) {
        const TrueGap& gap = t.gaps[g];
        const bool breaks = gap.lost % bytesPerFrame != 0 && gap.first > 0;
        const std::uint64_t sure = gap.from < startSeconds * byteRate ? l.sureAtStart : l.sure;
        if (!covered[g] && (breaks || gap.lost >= sure)) {
            why << "  gap at frame " << gap.first << " (" << gap.lost
                << " bytes lost at stream byte " << gap.from << ", "
                << static_cast<double>(gap.from) / byteRate << " s) is in no event\n";
        }
        if (covered[g]) {
            for (std::uint64_t k = gap.first; k < gap.first + gap.joined; ++k) {
                const bool marked = std::any_of(events.begin(), events.end(), [&](const Event& e) {
                    return e.uncertain && e.uncertain->first <= k && k <= e.uncertain->second;
                });
                if (!marked) {
                    why << "  frame " << k
                        << " is not the ADC's, and no uncertain frames hold it\n";
                }
            }
        }
    }
    if (why.str().size() > before) {
        why << describe(t, events) << "\n";
    }
}

// Cases an outside review found wrong, held to the same truth: a gap in the first half second
// (at both rates), losses close together (frame breaks and whole frames, 0.3 s and 1 s apart,
// the crystal off), a break in the first half second, a gap after the last sample written.
TEST(RecorderCampaign, CasesFoundByReviewHoldToTheTruth) {
    struct Case {
        std::uint32_t rateHz;
        int ppm;
        double seconds; // or, when below 0, -samples
        std::vector<Lose> losses;
        const char* moreWords = "";
    };
    const Case cases[] = {
        {slowRateHz, 0, 6, {{468736, 32000}}},
        {fastRateHz, 0, 3, {{625000, 64000}}},
        {fastRateHz, 0, 3, {{3125000, 64000}}},
        {slowRateHz, 0, 14, {{16093760, 6400}, {17343751, 6410}}},
        {slowRateHz, 0, 5, {{3125000, 12800}, {3593750, 12800}}},
        {slowRateHz, 200, 5, {{3125000, 12800}, {4687500, 12800}}},
        {slowRateHz, 0, 5, {{3125000, 6410}, {3593750, 6410}}},
        {slowRateHz, 0, 6, {{390663, 6410}}},
        {slowRateHz, 0, 6, {{9374976, 19200}}},
        // Whole frames lost just before the end, and a break just after it, which the clock
        // measured with them: the part of the step inside the file is still reported.
        {slowRateHz, 0, 2, {{3107321, 216064}, {3341696, 1}}},
        {slowRateHz, -110, -72182, {{4618422, 239360}, {4881247, 1532}}},
        {slowRateHz, -115, -50476, {{3194176, 35}, {3211718, 13824}, {3244583, 6350}}},
        // A read that fails (losing nothing) within a step of the clock that measured whole
        // frames lost 0.4 s before it: the step's range goes with the read's event.
        {slowRateHz, 0, 3, {{1562532, 16384}}, "fail=Read:4:34"},
    };
    for (const Case& c : cases) {
        Scenario s;
        s.rateHz = c.rateHz;
        s.ppm = c.ppm;
        s.samples = c.seconds < 0 ? static_cast<std::uint64_t>(-c.seconds)
                                  : static_cast<std::uint64_t>(c.seconds * frameRate(c.rateHz));
        s.losses = c.losses;
        s.moreWords = c.moreWords;
        std::ostringstream why;
        check(s, why);
        EXPECT_EQ(why.str(), "") << s.describe();
    }
}

TEST(RecorderCampaign, EveryEventHoldsARealGapAndEveryGapIsAccountedFor) {
    const char* runsText = std::getenv("ADCBOARD_CAMPAIGN_RUNS");
    const char* seedText = std::getenv("ADCBOARD_CAMPAIGN_SEED");
    const unsigned runs =
        runsText != nullptr ? static_cast<unsigned>(std::atoi(runsText)) : defaultRuns;
    const unsigned firstSeed = seedText != nullptr ? static_cast<unsigned>(std::atoi(seedText)) : 1;
    unsigned failures = 0;
    for (unsigned seed = firstSeed; seed < firstSeed + runs; ++seed) {
        const Scenario s = draw(seed);
        std::ostringstream why;
        check(s, why);
        if (why.str().empty()) {
            continue;
        }
        // The first 20 as failures; with ADCBOARD_CAMPAIGN_TRACE set, every one on the output.
        if (++failures <= 20) {
            ADD_FAILURE() << "seed " << seed << ": " << s.describe() << "\n" << why.str();
        } else if (std::getenv("ADCBOARD_CAMPAIGN_TRACE") != nullptr) {
            std::printf("seed %u: %s\n%s", seed, s.describe().c_str(), why.str().c_str());
        }
    }
    std::printf("recorder campaign: %u runs from seed %u, %u failed\n", runs, firstSeed, failures);
}

} // namespace
