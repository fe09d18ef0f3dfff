/*
 * Turns a comma-separated scenario text into calls on a Bench, so that a simulated run can be set
 * up from one string. The text is cut into words, each word is split at its first '=' into key and
 * value, and a chain of tests picks the one bench call it stands for. Words outside that chain are
 * offered to the signal generator of the bench's ADC, and what it refuses too ends as a warning
 * line. The parsers report failure as an empty optional, so a bad value never stops the remaining
 * words from being applied.
 */
#include "platform/sim/scenario.h"

#include "platform/sim/bench.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <ostream>
#include <vector>

namespace sim {

namespace {

// The whole text must be a number that fits T: "12x", " 12", "+12" and an overflowing value all
// give nullopt, as does an empty text.
template <typename T = std::uint32_t> std::optional<T> parseNumber(std::string_view text) {
    T value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// "A:B" or, when `secondOptional`, "A" alone (B then `fallback`).
template <typename T>
std::optional<std::pair<T, T>> parsePair(std::string_view text, bool secondOptional, T fallback) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        const auto first = parseNumber<T>(text);
        if (!secondOptional || !first) {
            return std::nullopt;
        }
        return std::pair{*first, fallback};
    }
    const auto first = parseNumber<T>(text.substr(0, colon));
    const auto second = parseNumber<T>(text.substr(colon + 1));
    if (!first || !second) {
        return std::nullopt;
    }
    return std::pair{*first, *second};
}

// fail=NAME:STATUS[:OCCURRENCE], without the "fail=".
std::optional<Fault> parseFault(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto call = callNamed(text.substr(0, colon));
    const auto rest = parsePair<std::uint32_t>(text.substr(colon + 1), true, 0);
    if (!call || !rest) {
        return std::nullopt;
    }
    // The pair holds the status first and the occurrence second, the reverse of the order Fault
    // takes: "OpenEx:4:2" becomes status 4 on occurrence 2, and "OpenEx:4" has occurrence 0.
    return Fault{call, rest->second, rest->first};
}

// The results are views into the caller's text, which must outlive them. Empty words are dropped,
// so "a,,b," gives just a and b.
std::vector<std::string_view> splitWords(std::string_view words) {
    std::vector<std::string_view> result;
    while (!words.empty()) {
        const std::size_t comma = words.find(',');
        if (comma != 0) {
            result.push_back(words.substr(0, comma));
        }
        words = comma == std::string_view::npos ? std::string_view{} : words.substr(comma + 1);
    }
    return result;
}

} // namespace

void configure(Bench& bench, std::string_view text, std::ostream& warnings) {
    const std::vector<std::string_view> words = splitWords(text);
    // The module comes first, whatever the order of the words: everything else is set on it.
    if (std::find(words.begin(), words.end(), "fresh") != words.end()) {
        bench.reset(Bench::Scenario::FactoryFresh);
    }
    for (const std::string_view word : words) {
        const std::size_t eq = word.find('=');
        const std::string_view key = word.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : word.substr(eq + 1);
        // A known key with a malformed value, such as short=abc, fails its own test, falls through
        // the rest of the chain and is reported like an unknown word.
        bool understood = true;
        if (word == "fresh") {
            // Applied above.
        } else if (word == "absent") {
            bench.unplug();
        } else if (word == "noadc") {
            bench.setAdcAttached(false);
        } else if (key == "short" && parseNumber(value)) {
            bench.limitReads(*parseNumber(value));
        } else if (key == "unplug" && parseNumber(value)) {
            // unplug=0: no module from the first call on.
            bench.unplugAfterCalls(*parseNumber(value));
        } else if (key == "fail" && parseFault(value)) {
            bench.addFault(*parseFault(value));
        } else if (const auto lose = parsePair<std::uint64_t>(value, false, 0);
                   key == "lose" && lose) {
            bench.loseBytes(lose->first, lose->second);
        } else if (const auto stall = parsePair<std::uint32_t>(value, true, 1);
                   key == "stall" && stall && stall->second != 0) {
            // A plain stall=50 arrives here as 50 and 1; stall=50:0 does not, since reads count
            // from 1.
            bench.stallRead(stall->first, stall->second);
        } else if (const auto ppm = parseNumber<std::int32_t>(value);
                   key == "ppm" && ppm && *ppm >= -10000 && *ppm <= 10000) {
            bench.setCrystalPpm(*ppm);
        } else if (bench.adc().signal().applyWord(word)) {
            // tone=, noise=, harmonic=, crosstalk=, seed=, gain=, delay=, offset=, poly=,
            // common=, pink=: what the generator feeds the ADC.
        } else {
            understood = false;
        }
        if (!understood) {
            warnings << "adcboard-sim: ignoring ADCBOARD_SIM word '" << word << "'\n";
        }
    }
}

} // namespace sim
