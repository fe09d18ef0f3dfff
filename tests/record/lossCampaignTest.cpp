// The time check against the truth of a model stream: gaps drawn at random (anywhere from the
// first byte to the last, from one byte to thousands of frames, alone, in pairs and in
// clusters), at both rates, on an exact clock and a real one, the crystal anywhere within
// +-200 ppm. Every report must contain a real gap, measure what it contains, and every gap at
// or above the stated limit must be reported. ADCBOARD_CAMPAIGN_RUNS and ADCBOARD_CAMPAIGN_SEED
// set a longer campaign (scripts/loss-campaign.sh); a failure prints the seed that shows it.
#include "streamModel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

using streammodel::Gap;

constexpr double slowRate = 24414.0625;
constexpr double fastRate = 195312.5;

struct Scenario {
    streammodel::Model model;
    double seconds;
    std::vector<Gap> gaps;
};

Scenario draw(unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    Scenario s;
    s.model.frameRateHz = unit(random) < 0.5 ? slowRate : fastRate;
    s.model.ppm = std::round(-200 + 400 * unit(random));
    s.model.exact = unit(random) < 0.3;
    s.model.seed = seed;
    s.seconds = 4 + 10 * unit(random);
    const double byteRate = s.model.frameRateHz * 64;
    const double u = unit(random);
    const int count = u < 0.5 ? 1 : u < 0.8 ? 2 : 3 + static_cast<int>(3 * unit(random));
    double at = s.seconds * byteRate * (unit(random) < 0.3 ? 0.1 * unit(random) : unit(random));
    for (int i = 0; i < count; ++i) {
        // Sizes from one byte to 4000 frames, evenly on a log scale; half of them whole frames.
        auto size = static_cast<std::uint64_t>(std::exp(unit(random) * std::log(256000.0)));
        if (unit(random) < 0.5) {
            size = std::max<std::uint64_t>(64, size / 64 * 64);
        }
        auto offset = static_cast<std::uint64_t>(at);
        if (unit(random) < 0.5) {
            offset = offset / 64 * 64;
        }
        if (!s.gaps.empty() && offset < s.gaps.back().offset + s.gaps.back().count + 64) {
            offset = s.gaps.back().offset + s.gaps.back().count + 64;
        }
        s.gaps.push_back({offset, std::max<std::uint64_t>(1, size)});
        // The next one 0.01 s to 2 s of stream later.
        at = static_cast<double>(offset + size) +
             byteRate * std::exp(std::log(0.01) + unit(random) * std::log(200.0));
    }
    return s;
}

std::string describe(const Scenario& s) {
    std::ostringstream o;
    o << s.model.frameRateHz << " Hz, " << s.model.ppm << " ppm, "
      << (s.model.exact ? "exact" : "real") << " clock, " << s.seconds << " s, gaps";
    for (const Gap& g : s.gaps) {
        o << " " << g.count << "@" << g.offset << " ("
          << static_cast<double>(g.offset) / (s.model.frameRateHz * 64) << " s)";
    }
    return o.str();
}

// The limits docs/recording.md states, by rate: every gap of `sure` bytes or more is reported,
// and a report's size is within size(bytes, seconds into the stream) of the gaps its range holds.
struct Limits {
    double frameRateHz;
    std::uint64_t sureAtStart; // in the first tenth of a second: the stream's start is all there is
    std::uint64_t sure;
    double bytesAtStart;
    double bytes;
    double fraction;
    std::uint64_t sureAt(double seconds) const { return seconds < 0.1 ? sureAtStart : sure; }
    double size(double b, double seconds) const {
        return (seconds < 0.1 ? bytesAtStart : bytes) + fraction * b;
    }
};

const Limits& limits(double frameRateHz) {
    static const Limits slow{slowRate, 16384, 8192, 4096, 2048, 0.02};
    static const Limits fast{fastRate, 131072, 65536, 26624, 8192, 0.05};
    return frameRateHz < 100000 ? slow : fast;
}

TEST(LossCampaign, EveryReportHoldsARealGapAndEveryGapAboveTheLimitIsReported) {
    const char* runsText = std::getenv("ADCBOARD_CAMPAIGN_RUNS");
    const char* seedText = std::getenv("ADCBOARD_CAMPAIGN_SEED");
    const unsigned runs = runsText != nullptr ? static_cast<unsigned>(std::atoi(runsText)) : 400;
    const unsigned firstSeed = seedText != nullptr ? static_cast<unsigned>(std::atoi(seedText)) : 1;
    unsigned failures = 0;
    for (unsigned seed = firstSeed; seed < firstSeed + runs && failures < 20; ++seed) {
        Scenario s = draw(seed);
        if (const char* fixed = std::getenv("ADCBOARD_CAMPAIGN_FIXED")) {
            double rate = 0, ppm = 0, at = 0, count = 0;
            int exact = 0;
            std::sscanf(fixed, "%lf,%lf,%d,%lf,%lf", &rate, &ppm, &exact, &at, &count);
            s.model = {rate, ppm, exact != 0, seed};
            s.seconds = at + 4;
            s.gaps = {
                {static_cast<std::uint64_t>(at * rate * 64), static_cast<std::uint64_t>(count)}};
        }
        auto run = streammodel::runModel(s.model, s.seconds, s.gaps);
        run.found = streammodel::mergeMeeting(run.found);
        const auto at = streammodel::arrivedPositions(s.gaps);
        std::ostringstream why;
        const Limits& l = limits(s.model.frameRateHz);
        const double byteRate = s.model.frameRateHz * 64;
        std::vector<bool> covered(s.gaps.size(), false);
        double reported = 0;
        for (const auto& d : run.found) {
            if (d.fromPosition >= run.endPosition) {
                continue; // after the last sample written: the recorder leaves it out
            }
            // What the report may hold besides the gaps in its range: gaps too small to be
            // seen lifted the line it was measured against.
            double unseen = 0;
            for (std::size_t i = 0; i < s.gaps.size(); ++i) {
                if (at[i] < d.fromPosition && at[i] + 2 * byteRate >= d.fromPosition &&
                    s.gaps[i].count < l.sureAt(static_cast<double>(at[i]) / byteRate)) {
                    unseen += static_cast<double>(s.gaps[i].count);
                }
            }
            double inside = 0;
            bool any = false;
            for (std::size_t i = 0; i < s.gaps.size(); ++i) {
                if (d.fromPosition <= at[i] && at[i] <= d.toPosition) {
                    inside += static_cast<double>(s.gaps[i].count);
                    covered[i] = true;
                    any = true;
                }
            }
            const auto bytes = static_cast<double>(d.bytes);
            reported += bytes;
            if (!any) {
                why << "  report of " << d.bytes << " bytes in [" << d.fromPosition << ", "
                    << d.toPosition << "] holds no gap\n";
            } else if (bytes > inside + unseen +
                                   l.size(inside, static_cast<double>(d.fromPosition) / byteRate)) {
                why << "  report of " << d.bytes << " bytes in [" << d.fromPosition << ", "
                    << d.toPosition << "] holds " << inside << " bytes of gaps\n";
            }
        }
        double lost = 0;
        double sure = 0;
        for (std::size_t i = 0; i < s.gaps.size(); ++i) {
            lost += static_cast<double>(s.gaps[i].count);
            if (s.gaps[i].count >= l.sureAt(static_cast<double>(at[i]) / byteRate) &&
                at[i] < run.endPosition) {
                sure += static_cast<double>(s.gaps[i].count);
                if (!covered[i]) {
                    why << "  gap " << s.gaps[i].count << " at " << at[i] << " not reported\n";
                }
            }
        }
        if (reported > lost + l.size(lost, 1e9) || reported < sure - l.size(sure, 0)) {
            why << "  reported " << reported << " bytes in all, lost " << lost << "\n";
        }
        if (std::getenv("ADCBOARD_CAMPAIGN_TRACE") != nullptr) {
            std::printf("%s\nseed %u end %llu:", describe(s).c_str(), seed,
                        static_cast<unsigned long long>(run.endPosition));
            for (const auto& d : run.found) {
                std::printf(" %llu in [%llu, %llu]", static_cast<unsigned long long>(d.bytes),
                            static_cast<unsigned long long>(d.fromPosition),
                            static_cast<unsigned long long>(d.toPosition));
            }
            std::printf("\n");
        }
        if (!why.str().empty()) {
            ++failures;
            ADD_FAILURE() << "seed " << seed << ": " << describe(s) << "\n" << why.str();
        }
    }
}

} // namespace
