#include "platform/sim/signal.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <string>
#include <utility>

namespace sim {

namespace {

// A sine of amplitude 1 at `cycles` (tone frequency / sample rate) at sample n, delayed by
// `delayTurns` of its own cycle. The phase is reduced to one cycle before it is scaled, so late
// samples are as exact as early ones.
double sine(double cycles, std::uint64_t n, double delayTurns) {
    const double turns = std::fmod(cycles * static_cast<double>(n), 1.0);
    return std::sin(2.0 * std::numbers::pi * (turns - delayTurns));
}

// splitmix64's finaliser: a bijective mix, so (seed, channel, n) map to independent-looking
// 64-bit values in any order of evaluation.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A standard normal deviate for (seed, channel, n), by the Box-Muller transform of two
// uniform deviates in (0, 1].
double gaussian(std::uint64_t seed, unsigned channel, std::uint64_t n) {
    const std::uint64_t a = mix(mix(seed ^ (std::uint64_t{channel} << 56)) ^ n);
    const std::uint64_t b = mix(a);
    const double u1 = (static_cast<double>(a >> 11) + 1.0) * 0x1.0p-53;
    const double u2 = static_cast<double>(b >> 11) * 0x1.0p-53;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

// One period (Signal::commonPeriod samples) of sum over m of amplitudes[m] *
// cos(2 pi m (j - delay) / period + phase(m)), at j = 0 .. period - 1: a multisine on the
// bins of its period, evaluated exactly at a delay of any fraction of a sample. Each term's
// angle is an exact multiple of 2 pi / period plus its own constant, so the sum needs one
// table of the period's roots of unity and no transform.
std::vector<double> multisine(const std::vector<double>& amplitudes, std::uint64_t phaseKey,
                              double delaySamples) {
    constexpr unsigned period = Signal::commonPeriod;
    std::vector<double> cosines(period);
    std::vector<double> sines(period);
    for (unsigned k = 0; k < period; ++k) {
        const double angle = 2.0 * std::numbers::pi * k / period;
        cosines[k] = std::cos(angle);
        sines[k] = std::sin(angle);
    }
    std::vector<double> out(period, 0.0);
    for (unsigned m = 1; m < amplitudes.size(); ++m) {
        const std::uint64_t bits = mix(phaseKey ^ mix(m));
        const double phase = static_cast<double>(bits >> 11) * 0x1.0p-53;
        const double shift = std::fmod(m * delaySamples / period, 1.0);
        const double angle = 2.0 * std::numbers::pi * (phase - shift);
        const double re = amplitudes[m] * std::cos(angle);
        const double im = amplitudes[m] * std::sin(angle);
        unsigned k = 0; // m * j modulo the period
        for (unsigned j = 0; j < period; ++j) {
            out[j] += cosines[k] * re - sines[k] * im;
            k = (k + m) % period;
        }
    }
    return out;
}

// Keys that keep the phases of the common noise and of each channel's 1/f noise apart.
std::uint64_t commonKey(std::uint64_t seed) {
    return mix(mix(seed) ^ 0xC0111110ull);
}
std::uint64_t pinkKey(std::uint64_t seed, unsigned channel) {
    return mix(mix(seed) ^ (0x9111C000ull + channel));
}

double amplitude(double db) {
    return std::pow(10.0, db / 20.0);
}

std::optional<double> parseDouble(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    // std::from_chars for double is not in every standard library this project builds with
    // (mingw's), so strtod on a terminated copy.
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

template <typename T> std::optional<T> parseUnsigned(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Splits "a:b:c" into exactly `count` fields.
std::optional<std::vector<std::string_view>> fields(std::string_view text, std::size_t count) {
    std::vector<std::string_view> result;
    while (true) {
        const std::size_t colon = text.find(':');
        result.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) {
            break;
        }
        text = text.substr(colon + 1);
    }
    if (result.size() != count) {
        return std::nullopt;
    }
    return result;
}

// CH: 0..7, or * for every channel (empty).
std::optional<std::optional<unsigned>> parseChannel(std::string_view text) {
    if (text == "*") {
        return std::optional<unsigned>{};
    }
    const auto channel = parseUnsigned<unsigned>(text);
    if (!channel || *channel >= Signal::channels) {
        return std::nullopt;
    }
    return channel;
}

// K:DBC: an order from 2 to `most`, and a level below the fundamental (its minus sign may be
// left out), as a negative dBc.
std::optional<std::pair<unsigned, double>> orderAndDbc(std::string_view text, unsigned most) {
    const auto f = fields(text, 2);
    if (!f) {
        return std::nullopt;
    }
    const auto order = parseUnsigned<unsigned>((*f)[0]);
    const auto dbc = parseDouble((*f)[1]);
    if (!order || *order < 2 || *order > most || !dbc) {
        return std::nullopt;
    }
    return std::pair{*order, -std::fabs(*dbc)};
}

// CH:NUMBER, as gain= and delay= take it.
std::optional<std::pair<std::optional<unsigned>, double>> channelAndNumber(std::string_view text) {
    const auto f = fields(text, 2);
    if (!f) {
        return std::nullopt;
    }
    const auto channel = parseChannel((*f)[0]);
    const auto number = parseDouble((*f)[1]);
    if (!channel || !number) {
        return std::nullopt;
    }
    return std::pair{*channel, *number};
}

template <typename T>
void setChannels(T (&perChannel)[Signal::channels], std::optional<unsigned> channel, T value) {
    for (unsigned c = 0; c < Signal::channels; ++c) {
        if (!channel || *channel == c) {
            perChannel[c] = value;
        }
    }
}

} // namespace

void Signal::addTone(Tone tone) {
    tones_.push_back(tone);
    toneAmplitudes_.push_back(amplitude(tone.dbfs));
    updateToneDelays();
}

void Signal::updateToneDelays() {
    toneDelayTurns_.assign(tones_.size() * channels, 0.0);
    for (std::size_t t = 0; t < tones_.size(); ++t) {
        for (unsigned c = 0; c < channels; ++c) {
            toneDelayTurns_[t * channels + c] = std::fmod(tones_[t].hz * delaySeconds_[c], 1.0);
        }
    }
}

void Signal::setSeed(std::uint64_t seed) {
    seed_ = seed;
    commonRateHz_ = 0;
    if (pinkDbfs_) {
        buildPink();
    }
}

void Signal::setGain(std::optional<unsigned> channel, double db) {
    setChannels(gain_, channel, amplitude(db));
}

void Signal::setDelay(std::optional<unsigned> channel, double seconds) {
    setChannels(delaySeconds_, channel, seconds);
    updateToneDelays();
    commonRateHz_ = 0;
}

void Signal::setOffset(std::optional<unsigned> channel, double fullScale) {
    setChannels(offset_, channel, fullScale);
    offsetSet_ = true;
}

void Signal::addPoly(unsigned order, double dbc) {
    // a cos(w t)^K holds a 2^(1-K) cos(K w t): the coefficient that puts a 0 dBFS tone's K-th
    // harmonic DBC below it.
    poly_.push_back({order, std::ldexp(amplitude(dbc), static_cast<int>(order) - 1)});
}

void Signal::setCommon(double dbfs) {
    commonDbfs_ = dbfs;
    commonRateHz_ = 0;
}

void Signal::setPink(double dbfsPerHz) {
    pinkDbfs_ = dbfsPerHz;
    buildPink();
}

void Signal::buildPink() {
    // Density S(f) = S1k * 1000 Hz / f, S1k = 10^(DBFS/10) / 2 (full scale squared per hertz).
    // Line m sits at m * rate / period and carries the power of its bin, S(f) * rate / period =
    // 1000 * S1k / m whatever the rate: its amplitude is sqrt(2000 * S1k / m).
    const double s1k = std::pow(10.0, *pinkDbfs_ / 10.0) / 2.0;
    std::vector<double> amplitudes(commonPeriod / 2);
    for (unsigned m = 1; m < amplitudes.size(); ++m) {
        amplitudes[m] = std::sqrt(2000.0 * s1k / m);
    }
    pink_.clear();
    for (unsigned c = 0; c < channels; ++c) {
        const std::vector<double> period = multisine(amplitudes, pinkKey(seed_, c), 0.0);
        pink_.insert(pink_.end(), period.begin(), period.end());
    }
}

void Signal::prepare(double sampleRateHz) const {
    if (commonDbfs_) {
        commonTable(sampleRateHz);
    }
}

const std::vector<double>& Signal::commonTable(double sampleRateHz) const {
    if (commonRateHz_ != sampleRateHz) {
        // RMS sigma spread evenly over lines 1 .. period/2 - 1: each sigma * sqrt(2 / lines).
        const std::size_t lines = commonPeriod / 2 - 1;
        const double sigma = amplitude(*commonDbfs_) * std::numbers::sqrt2 / 2.0;
        const std::vector<double> amplitudes(commonPeriod / 2, sigma * std::sqrt(2.0 / lines));
        common_.clear();
        for (unsigned c = 0; c < channels; ++c) {
            unsigned same = 0;
            while (same < c && delaySeconds_[same] != delaySeconds_[c]) {
                ++same;
            }
            if (same < c) {
                common_.insert(common_.end(), common_.begin() + same * commonPeriod,
                               common_.begin() + (same + 1) * commonPeriod);
            } else {
                const std::vector<double> period =
                    multisine(amplitudes, commonKey(seed_), delaySeconds_[c] * sampleRateHz);
                common_.insert(common_.end(), period.begin(), period.end());
            }
        }
        commonRateHz_ = sampleRateHz;
    }
    return common_;
}

void Signal::addHarmonic(Harmonic harmonic) {
    harmonics_.push_back(harmonic);
    harmonicAmplitudes_.push_back(amplitude(harmonic.dbc));
}

void Signal::setNoise(double dbfs) {
    noiseDbfs_ = dbfs;
    // A full-scale sine's RMS is 1/sqrt(2) of full scale.
    noiseSigma_ = amplitude(dbfs) * std::numbers::sqrt2 / 2.0;
}

void Signal::setCrosstalk(double db) {
    crosstalkDb_ = db;
    leak_ = amplitude(db);
}

bool Signal::applyWord(std::string_view word) {
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos) {
        return false;
    }
    const std::string_view key = word.substr(0, eq);
    const std::string_view value = word.substr(eq + 1);
    if (key == "tone") {
        const auto f = fields(value, 3);
        if (!f) {
            return false;
        }
        Tone tone{};
        const auto channel = parseChannel((*f)[0]);
        if (!channel) {
            return false;
        }
        tone.channel = *channel;
        const auto hz = parseDouble((*f)[1]);
        const auto dbfs = parseDouble((*f)[2]);
        if (!hz || *hz < 0 || !dbfs) {
            return false;
        }
        tone.hz = *hz;
        tone.dbfs = *dbfs;
        addTone(tone);
        return true;
    }
    if (key == "harmonic") {
        const auto f = orderAndDbc(value, std::numeric_limits<unsigned>::max());
        if (!f) {
            return false;
        }
        addHarmonic({f->first, f->second});
        return true;
    }
    if (key == "noise") {
        const auto dbfs = parseDouble(value);
        if (!dbfs) {
            return false;
        }
        setNoise(*dbfs);
        return true;
    }
    if (key == "crosstalk") {
        const auto db = parseDouble(value);
        if (!db) {
            return false;
        }
        setCrosstalk(-std::fabs(*db));
        return true;
    }
    if (key == "gain" || key == "delay") {
        const auto f = channelAndNumber(value);
        if (!f) {
            return false;
        }
        if (key == "gain") {
            setGain(f->first, f->second);
        } else {
            setDelay(f->first, f->second * 1e-9);
        }
        return true;
    }
    if (key == "offset") {
        // offset=CH:DBFS, or offset=CH:DBFS:- for a negative one (:+ is allowed too).
        const std::size_t last = value.rfind(':');
        std::string_view head = value;
        double sign = 1.0;
        if (last != std::string_view::npos && fields(value, 3)) {
            const std::string_view tail = value.substr(last + 1);
            if (tail != "-" && tail != "+") {
                return false;
            }
            sign = tail == "-" ? -1.0 : 1.0;
            head = value.substr(0, last);
        }
        const auto f = channelAndNumber(head);
        if (!f) {
            return false;
        }
        setOffset(f->first, sign * amplitude(f->second));
        return true;
    }
    if (key == "poly") {
        const auto f = orderAndDbc(value, 64);
        if (!f) {
            return false;
        }
        addPoly(f->first, f->second);
        return true;
    }
    if (key == "common" || key == "pink") {
        const auto dbfs = parseDouble(value);
        if (!dbfs) {
            return false;
        }
        if (key == "common") {
            setCommon(*dbfs);
        } else {
            setPink(*dbfs);
        }
        return true;
    }
    if (key == "seed") {
        const auto seed = parseUnsigned<std::uint64_t>(value);
        if (!seed) {
            return false;
        }
        setSeed(*seed);
        return true;
    }
    return false;
}

double Signal::value(unsigned channel, std::uint64_t n, double sampleRateHz) const {
    double sum = 0.0;
    for (std::size_t t = 0; t < tones_.size(); ++t) {
        const Tone& tone = tones_[t];
        const bool own = !tone.channel || *tone.channel == channel;
        if (!own && leak_ == 0.0) {
            continue;
        }
        const double cycles = tone.hz / sampleRateHz;
        const double a = toneAmplitudes_[t];
        const double delay = toneDelayTurns_[t * channels + channel];
        if (own) {
            // The harmonics are the converter's own distortion of the tone on its input.
            sum += a * sine(cycles, n, delay);
            for (std::size_t h = 0; h < harmonics_.size(); ++h) {
                const unsigned order = harmonics_[h].order;
                sum += a * harmonicAmplitudes_[h] * sine(cycles * order, n, delay * order);
            }
        }
        if (leak_ != 0.0) {
            // A tone on every channel leaks from each of the seven others as well.
            const unsigned sources = tone.channel ? (own ? 0u : 1u) : channels - 1;
            sum += sources * leak_ * a * sine(cycles, n, delay);
        }
    }
    if (commonDbfs_) {
        sum += commonTable(sampleRateHz)[channel * commonPeriod + n % commonPeriod];
    }
    if (noiseDbfs_) {
        sum += noiseSigma_ * gaussian(seed_, channel, n);
    }
    if (pinkDbfs_) {
        sum += pink_[channel * commonPeriod + n % commonPeriod];
    }
    // Without gain, offset or poly words these leave the sum as it is, bit for bit.
    const double x = gain_[channel] * sum + offset_[channel];
    double y = x;
    for (const PolyTerm& term : poly_) {
        double power = x;
        for (unsigned k = 1; k < term.order; ++k) {
            power *= x;
        }
        y += term.coefficient * power;
    }
    return y;
}

std::int32_t Signal::signedCode(unsigned channel, std::uint64_t n, double sampleRateHz) const {
    const double scaled = std::round(value(channel, n, sampleRateHz) * codesPerFullScale);
    const double clipped = std::fmin(std::fmax(scaled, -codesPerFullScale), codesPerFullScale - 1);
    return static_cast<std::int32_t>(clipped);
}

std::uint32_t Signal::code(unsigned channel, std::uint64_t n, double sampleRateHz) const {
    return static_cast<std::uint32_t>(signedCode(channel, n, sampleRateHz)) & 0xFFFFFFu;
}

} // namespace sim
