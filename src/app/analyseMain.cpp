// adcboard-analyse: the figures of an ADC characterisation from a recording.
#include "analyse/figures.h"
#include "analyse/fullScale.h"
#include "analyse/recording.h"
#include "analyse/report.h"
#include "analyse/series.h"
#include "util/files.h"
#include "util/measureOptions.h"
#include "util/programStart.h"
#include "util/utf8Names.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>

#ifndef ADCBOARD_VERSION
// Used when the build defines no ADCBOARD_VERSION; --version prints it after the program's name.
#define ADCBOARD_VERSION "0"
#endif

namespace {

// Exit statuses, also listed in --help.
enum Exit : int {
    // The enum is unscoped so that main can return its values as int. The footer below lists the
    // same numbers with the cases behind each, so a new status, or a new reason to return one,
    // needs a change in both places.
    ok = 0,
    fileError = 1,  // the recording cannot be read
    usageError = 2, // bad options
    tooShort = 3,   // the recording does not hold the samples the options ask for
    outputError = 4 // a report cannot be written
};

// Shown by --help below the options. The raw string keeps its line breaks as typed, so the text is
// wrapped by hand. The rules it describes are carried out in main, placeRecords and
// sameFileRefusal and must be kept in step with them.
constexpr const char* footer =
    R"(Without --start, the records are taken from the first stretch of the
recording that holds no gap its sidecar lists and no sample that is not a number, infinite or
beyond a million times full scale (a float file can hold them). --json, --report and --csv
must not name the recording, its sidecar or each other. --transfer on a recording of one channel
gives a note, not a transfer function. --every measures the whole file in blocks besides; a
block that holds a gap or such a sample, or the file's end, is left out.

Exit status: 0 done; 1 the recording cannot be read (missing, not audio, no usable sample rate,
a sidecar loss whose place cannot be read);
2 bad options (--full-scale naming a channel the recording does not hold, --band reaching
above half its sample rate, a --reference channel the recording lacks, or one that carries no
tone the sine fit follows where no --transfer asks for a broadband reference, a
--transfer-segment longer than --averages x --fft-size included), or outputs that name the
recording, its sidecar or each other; 3 the recording (or its longest stretch without a gap or
damaged sample) is shorter than --start plus --averages x --fft-size, or --start places a
record across one, or --every is longer than the recording or shorter than one FFT record; 4 the
JSON, HTML report, CSV or the table (standard output) cannot be written (each file is tried
before the recording is read).)";

// A number option's check: finite and within [low, high].
CLI::Validator finiteWithin(double low, double high) {
    // A CLI11 validator accepts a text by returning an empty string and refuses it by returning
    // the message. The limits are captured by value because the lambda outlives this call.
    return CLI::Validator(
        [low, high](const std::string& text) -> std::string {
            double v = 0;
            try {
                std::size_t used = 0;
                v = std::stod(text, &used);
                // std::stod stops at the first character it cannot use: "12abc" gives 12 with used
                // = 2, and the comparison with the length refuses it. A text without a number, or
                // one beyond the range of a double, throws instead and gets the same message from
                // the handler.
                if (used != text.size()) {
                    return "not a number: " + text;
                }
            } catch (const std::exception&) {
                return "not a number: " + text;
            }
            // The range test is negated so that NaN, for which both comparisons are false, is
            // refused. The isfinite test matters where high is HUGE_VAL, since infinity would pass
            // v <= high there.
            if (!(v >= low && v <= high) || !std::isfinite(v)) {
                // An infinite upper limit means that there is none to name, so the message then
                // gives the lower limit alone.
                return (std::isinf(high)
                            ? "must be a finite number, at least " + CLI::detail::to_string(low)
                            : "must be a number from " + CLI::detail::to_string(low) + " to " +
                                  CLI::detail::to_string(high)) +
                       ": " + text;
            }
            return {};
        },
        "NUMBER");
}

// A count of samples option's check: a power of two from 64 to `highest`.
CLI::Validator powerOfTwoFrom64(std::size_t highest) {
    return CLI::Validator(
        [highest](const std::string& text) -> std::string {
            std::size_t n = 0;
            try {
                n = std::stoull(text);
            } catch (const std::exception&) {
                return "not a number: " + text;
            }
            // A power of two has a single bit set, and n & (n - 1) clears it: 4096 & 4095 is 0,
            // while 96 & 95 is 64 and is refused. Zero would pass the bit test as well, but the
            // lower limit has already caught it.
            if (n < 64 || n > highest || (n & (n - 1)) != 0) {
                return "must be a power of two from 64 to " + std::to_string(highest) + ": " + text;
            }
            return {};
        },
        "");
}

// Where the records start: the first sample of the analysis, or a message and an exit status.
struct Placement {
    // Counted in samples per channel from the start of the recording. The caller must look at
    // refusal first: this is a usable position only while refusal is empty.
    std::int64_t first = 0;
    std::string note;    // for the reader of the figures
    std::string refusal; // why the analysis cannot be made
};

// Where no record may reach: a gap the sidecar lists, or a run of damaged samples. A clean
// stretch [a, b) ends at or before `end` or starts at or after `resume`. An exactly placed gap
// lies just before its sample (end == resume): a stretch holds it when the sample lies in (a, b).
// A gap placed to a range may lie before any sample of it, and one frame of the range may join
// two: a stretch must keep clear of every sample of the range, as of every damaged sample.
struct Gap {
    // A gap placed to samples 1000 to 1004 has end 1000 and resume 1005, so a stretch may take
    // sample 999 as its last and 1005 as its first. A gap placed exactly before sample 1000 has
    // 1000 in both, and no sample is given up.
    std::int64_t end;
    std::int64_t resume;
    // Selects the wording of the refusal in placeRecords. The sorts there do not look at it;
    // duplicates are removed before a damaged run joins the list, so the comparison below sees it
    // false on both sides.
    bool damaged = false;
    bool operator==(const Gap&) const = default;
};

// The two forms may carry a verb with them, so that a sentence agrees throughout: "1 sample is",
// "3 samples are".
std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The samples are held in units of full scale, so a finite value reads directly as a multiple of
// it.
std::string describeValue(double x) {
    if (std::isnan(x)) {
        return "not a number";
    }
    if (std::isinf(x)) {
        return x > 0 ? "+infinity" : "-infinity";
    }
    return CLI::detail::to_string(x) + " times full scale";
}

// The damaged samples in words: how many, and where the first few are.
std::string describeDamage(const std::vector<analyse::Recording::Damage>& damage) {
    // An entry of the list can be a run of samples, so the count comes from the sum of the entries
    // and not from the length of the list.
    std::uint64_t samples = 0;
    for (const auto& d : damage) {
        samples += d.samples;
    }
    std::string text = plural(samples, "sample is", "samples are") +
                       " not a number, infinite or beyond a million times full scale (";
    // At most three entries are spelled out, which keeps the message short for a badly damaged
    // file. The channel and the value are told of a run's first sample, as in "in samples 10 to
    // 14, the first on channel 0: +infinity".
    for (std::size_t i = 0; i < damage.size() && i < 3; ++i) {
        const auto& d = damage[i];
        text += (i > 0 ? "; " : "") +
                (d.last > d.first ? "in samples " + std::to_string(d.first) + " to " +
                                        std::to_string(d.last) + ", the first"
                                  : "sample " + std::to_string(d.first)) +
                " on channel " + std::to_string(d.channel) + ": " + describeValue(d.value);
    }
    // Closes the bracket opened above, and says when entries were left out.
    return text + (damage.size() > 3 ? "; and more)" : ")");
}

// Without --start, the first stretch between the gaps that holds `needed` samples.
Placement placeRecords(const analyse::Recording& recording,
                       const std::vector<analyse::Recording::Damage>& damage, std::int64_t needed,
                       const std::string& options, std::optional<double> startSeconds,
                       double rate) {
    // "N (--averages A x --fft-size F)"
    const std::string need = std::to_string(needed) + " (" + options + ")";
    // Holds the sidecar's gaps at first and the damaged runs later, so that one walk can keep
    // clear of both.
    std::vector<Gap> losses;
    for (const auto& loss : recording.losses()) {
        // A loss gives its last sample inclusively, while resume is the first sample past it,
        // hence the + 1. Where last does not exceed first the place is exact, and resume equals
        // end.
        const Gap gap{loss.first, loss.last > loss.first ? loss.last + 1 : loss.first};
        // A gap before the first sample or after the last one splits nothing. One placed exactly
        // at sample 0 has resume 0, and one at the recording's end has end equal to frames(); both
        // are dropped, so they neither limit a stretch nor count in the messages.
        if (gap.resume > 0 && gap.end < recording.frames()) {
            losses.push_back(gap);
        }
    }
    std::sort(losses.begin(), losses.end(), [](const Gap& a, const Gap& b) {
        return a.end != b.end ? a.end < b.end : a.resume < b.resume;
    });
    // std::unique removes equal neighbours only, which is why the sort before it compares both
    // members. A loss listed twice would otherwise be counted twice in "lost data 2 times".
    losses.erase(std::unique(losses.begin(), losses.end()), losses.end());
    // Taken before the damaged runs join the list, because the messages tell losses and damage
    // apart.
    const std::size_t lossCount = losses.size();
    for (const auto& d : damage) {
        // A damaged run is entered as a range even when it is one sample long: sample 1000 alone
        // gives end 1000 and resume 1001, so no stretch can hold it.
        losses.push_back({d.first, d.last + 1, true});
    }
    // The damaged runs were added at the end, so the list is put in order again. The search below
    // walks it from left to right, and the --start check reports the earliest obstacle.
    std::sort(losses.begin(), losses.end(), [](const Gap& a, const Gap& b) {
        return a.end != b.end ? a.end < b.end : a.resume < b.resume;
    });
    // What keeps records away, in words: "the recording lost data 2 times and 3 samples are ...".
    std::string keptAway;
    if (lossCount > 0) {
        keptAway = "the recording lost data " + plural(lossCount, "time", "times");
    }
    if (!damage.empty()) {
        keptAway += (keptAway.empty() ? "" : ", and ") + describeDamage(damage);
    }
    // "Such" refers back to the damage that keptAway has just described, so this text makes sense
    // only after it.
    const std::string holdNone = damage.empty()  ? "which hold no gap"
                                 : lossCount > 0 ? "which hold no gap and no such sample"
                                                 : "which hold no such sample";
    const std::string file = recording.path();
    Placement p;
    if (startSeconds) {
        // Rounded to the nearest sample, since a time in seconds seldom gives a whole one. The
        // value stays a double until it has been compared with the length: a huge --start could
        // lie outside the range of std::int64_t, and converting it then would be undefined.
        const double first = std::round(*startSeconds * rate);
        if (first + static_cast<double>(needed) > static_cast<double>(recording.frames())) {
            p.refusal = file + " has " + std::to_string(recording.frames()) +
                        " samples per channel; the analysis needs " + need + " from sample " +
                        CLI::detail::to_string(first) + " (--start " +
                        CLI::detail::to_string(*startSeconds) +
                        " s): use a smaller --fft-size, fewer --averages or an earlier --start";
            return p;
        }
        // The check above bounds the value by the recording's length, so the conversion fits.
        p.first = static_cast<std::int64_t>(first);
        for (const Gap& loss : losses) {
            // Tests whether the samples [first, first + needed) reach the gap. With 64 samples
            // needed and a gap placed exactly before sample 1000, a start at 1000 passes because
            // 1000 < 1000 is false, and so does a start at 936, whose last sample is 999. A start
            // at 999 is refused.
            if (p.first < loss.resume && loss.end < p.first + needed) {
                const std::string range = " (" + std::to_string(p.first) + " to " +
                                          std::to_string(p.first + needed - 1) + ")";
                if (loss.damaged) {
                    // The gap carries no channel or value, so the entry it was made from is looked
                    // up by its first sample. One is always found, since the damaged gaps were
                    // built from this same list. Where several entries begin at that sample, the
                    // first of them is named.
                    const auto& d = *std::find_if(damage.begin(), damage.end(), [&](const auto& x) {
                        return x.first == loss.end;
                    });
                    p.refusal = file + ": sample " + std::to_string(d.first) + " of channel " +
                                std::to_string(d.channel) + " is " + describeValue(d.value) +
                                ", inside the samples --start gives" + range +
                                ": no converter gives it, and it would spoil every figure; "
                                "choose a --start past it, or leave --start out to take a "
                                "stretch without one";
                    return p;
                }
                // resume is exclusive, so the last sample named is the one before it.
                const std::string where = loss.resume == loss.end
                                              ? "just before sample " + std::to_string(loss.end)
                                              : "somewhere in samples " + std::to_string(loss.end) +
                                                    " to " + std::to_string(loss.resume - 1);
                p.refusal = file + ": the recording lost data " + where +
                            ", inside the samples --start gives" + range +
                            ": the gap would show in every figure; choose a --start past it, or "
                            "leave --start out to take a stretch without a gap";
                return p;
            }
        }
        return p;
    }
    // From here on no start was given, and the stretches between the gaps are tried from the
    // front. begin is the first sample of the stretch being tried; longest is kept for the message
    // in case none will do.
    std::int64_t begin = 0;
    std::int64_t longest = 0;
    for (std::size_t i = 0; i <= losses.size(); ++i) {
        // The pass after the last gap tries the tail of the recording. With no gaps at all it is
        // the only pass and tries the whole file.
        const std::int64_t end = i < losses.size() ? losses[i].end : recording.frames();
        // The first stretch that is long enough wins, not the longest. With 200000 samples, an
        // exact gap before sample 50000 and 65536 needed, the first stretch holds only 50000; the
        // tail holds 150000, so the records take samples 50000 to 115535.
        if (end - begin >= needed) {
            p.first = begin;
            // A note is left even when the records start at sample 0, because the reader should
            // know that the recording has gaps or damage elsewhere.
            if (!losses.empty()) {
                p.note = keptAway + ": the records are taken from samples " +
                         std::to_string(begin) + " to " + std::to_string(begin + needed - 1) +
                         ", " + holdNone;
            }
            return p;
        }
        longest = std::max(longest, end - begin);
        if (i < losses.size()) {
            // Gaps may overlap, so begin must not move back. After a gap over samples 1000 to
            // 5000, one over 2000 to 2500 would otherwise set begin to 2501, inside the first. The
            // difference end - begin can be negative for such a pair, and it then counts as too
            // short.
            begin = std::max(begin, losses[i].resume);
        }
    }
    p.refusal = file + ": " + keptAway + ", and its longest stretch without " +
                (damage.empty()  ? "a gap"
                 : lossCount > 0 ? "a gap or such a sample"
                                 : "one") +
                " holds " + std::to_string(longest) + " samples; the analysis needs " + need +
                " in one: use a smaller --fft-size or fewer --averages";
    // Replaces the message above where gaps are not the reason: the recording would be too short
    // even in one piece, or there is no gap to speak of and keptAway is empty.
    if (needed > recording.frames() || losses.empty()) {
        p.refusal = file + " has " + std::to_string(recording.frames()) +
                    " samples per channel; the analysis needs " + need +
                    ": use a smaller --fft-size or fewer --averages";
    }
    return p;
}

// Two of the files a run names that are one file: the outputs would overwrite the recording,
// its sidecar (the record of its gaps) or each other. Empty when there are none.
std::string sameFileRefusal(const std::string& recording, const std::string& json,
                            const std::string& html, const std::string& csv = {}) {
    struct Named {
        // The words for this file in the message. For an output they are the option's own name,
        // which is how the user knows it.
        const char* what;
        std::string name;
        bool output;
    };
    // The inputs stand before the outputs because the loops below compare each entry with the
    // later ones, and the later one of a pair must be an output. The sidecar is expected at the
    // recording's name with .json added.
    const Named all[] = {{"the recording", recording, false},
                         {"its sidecar", recording + ".json", false},
                         {"--json", json, true},
                         {"--report", html, true},
                         {"--csv", csv, true}};
    for (std::size_t i = 0; i < std::size(all); ++i) {
        for (std::size_t j = i + 1; j < std::size(all); ++j) {
            // Requiring the later entry to be an output leaves out the pair of recording and
            // sidecar, which are both only read. An empty name is an option that was not given.
            if (all[j].output && !all[j].name.empty() && !all[i].name.empty() &&
                files::sameFile(all[i].name, all[j].name)) {
                // The wording depends on the earlier file: "--report x.html is the file --json
                // names" for two outputs, "--json a.wav.json is its sidecar a.wav.json" for an
                // input.
                return std::string(all[j].what) + " " + all[j].name + " is " +
                       (all[i].output ? std::string("the file ") + all[i].what + " names"
                                      : all[i].what + (" " + all[i].name)) +
                       ": writing it would destroy that; give each output a name of its own. "
                       "Nothing was written.";
            }
        }
    }
    return {};
}

// Why an output cannot be written, in the user's words: what the try found, or the usual
// causes when it found nothing (the file went away after the check, the disk filled).
std::string whyNotWritten(const std::string& path) {
    // The path is tried again here, after the failure, because the answer may differ from the one
    // that unwritableOutput got before the analysis.
    const std::string why = files::whyNotWritable(path);
    return why.empty() ? "check that its folder exists and is writable" : why;
}

// The outputs asked for, each tried before the recording is read: an analysis of a long
// recording is not lost to an output that was never going to be written. Empty when all can
// be written.
std::string unwritableOutput(const std::string& json, const std::string& html,
                             const std::string& csv) {
    // The pairs hold pointers so that the paths are not copied into the list. The order decides
    // which option is named when several outputs fail, since the first failure returns.
    for (const auto& [option, path] :
         {std::pair{"--json", &json}, std::pair{"--report", &html}, std::pair{"--csv", &csv}}) {
        if (!path->empty()) {
            if (const std::string why = files::whyNotWritable(*path); !why.empty()) {
                return std::string("cannot write ") + option + " " + *path + ": " + why +
                       ". Nothing was analysed.";
            }
        }
    }
    return {};
}

// Opens and writes the file, and reports a failure itself, so a caller only has to turn false into
// an exit status. The callback receives the open stream and need not check it.
bool writeFile(const std::string& path, const auto& write) {
    // Binary mode keeps the line ends as they are written, also on Windows.
    std::ofstream out(utf8::path(path), std::ios::binary);
    if (out) {
        write(out);
        // Flushed before the state is tested: data still in the buffer could fail later, when the
        // destructor closes the file and nobody looks at the result.
        out.flush();
    }
    if (!out) {
        // Closed first, so that the path is not still held open by this stream when whyNotWritten
        // tries it.
        out.close();
        std::cerr << "adcboard-analyse: cannot write " << path << ": " << whyNotWritten(path)
                  << '\n';
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const ProgramStart programStart(argc, argv);
    CLI::App app{"Measures an ADC recording: DC, RMS, the fundamental, SNR, THD, THD+N, SINAD, "
                 "SFDR, ENOB, the noise floor and the crosstalk between channels, by FFT.",
                 "adcboard-analyse"};
    app.footer(footer);
    app.set_version_flag("--version", std::string("adcboard-analyse ") + ADCBOARD_VERSION);
    std::string file;
    std::size_t fftSize = 65536;
    std::size_t averages = 1;
    double startSeconds = 0;
    // The variables bound to options are declared ahead of them and must outlive the parse,
    // because CLI11 writes into them by reference.
    std::vector<unsigned> driven;
    std::string windowText = "bh7";
    double sampleRate = 0;
    std::string jsonPath;
    std::string htmlPath;
    unsigned reference = 0;
    std::size_t transferSegment = 4096;
    std::string transferWindow = "rect";
    double everySeconds = 0;
    std::string csvPath;
    app.add_option("FILE", file,
                   "Recording: WAV or RF64 (24-bit; 16-bit and float are scaled "
                   "to the same full scale)")
        ->required();
    app.add_option("--fft-size", fftSize, "Samples per FFT record, a power of two")
        ->check(powerOfTwoFrom64(std::size_t{1} << 26))
        ->capture_default_str();
    // With records of at most 2^26 samples, this limit keeps fftSize * averages at or below 2^46,
    // which fits both a 64-bit size and std::int64_t.
    app.add_option("--averages", averages, "Consecutive records whose power spectra are averaged")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20))
        ->capture_default_str();
    // The option is kept because its count tells "not given" from a given 0. The value alone
    // cannot: --start 0 fixes the first record at sample 0, while no --start lets placeRecords
    // search.
    CLI::Option* start =
        app.add_option("--start", startSeconds,
                       "Seconds into the recording where the first record starts (default: the "
                       "first stretch without a gap)")
            ->check(finiteWithin(0, HUGE_VAL));
    // The names must be those windowFromName knows, since its result is used below without a test.
    app.add_option("--window", windowText, "bh7 (7-term Blackman-Harris), hann or flattop")
        ->check(CLI::IsMember({"bh7", "hann", "flattop"}))
        ->capture_default_str();
    app.add_option("--sample-rate", sampleRate,
                   "Sample rate in Hz (1 to 1e9), in place of the sidecar's or the WAV header's")
        ->check(finiteWithin(analyse::minSampleRateHz, analyse::maxSampleRateHz));
    app.add_option("--driven", driven,
                   "The channels a crosstalk measurement drives, e.g. 0,3: the others count as "
                   "idle, and a tone they show as crosstalk (default: every channel with a tone "
                   "is measured)")
        ->delimiter(',');
    CLI::Option* referenceOption =
        app.add_option(
               "--reference", reference,
               "The channel others are measured against: their gain, phase and delay, the transfer "
               "function, --every's phases (default: the lowest channel with a tone, or 0 when "
               "none "
               "has one)")
            ->check([](const std::string& text) -> std::string {
                // Digits only, so "-1" and "1.5" get this message. Nine digits at most keeps the
                // number within a 32-bit unsigned. Whether the recording has the channel is
                // checked later, once it is open.
                if (text.empty() || text.size() > 9 ||
                    text.find_first_not_of("0123456789") != std::string::npos) {
                    return "must be a channel number, 0 for the first: " + text;
                }
                return {};
            });
    bool transferWanted = false;
    CLI::Option* transfer =
        app.add_flag("--transfer", transferWanted,
                     "The transfer function from the reference to every other channel: gain, "
                     "phase and coherence against frequency, by averaged cross-spectra");
    CLI::Option* transferSegmentOption =
        app.add_option("--transfer-segment", transferSegment,
                       "Samples per segment of the transfer function, a power of two up to 1048576 "
                       "(segments overlap by half, over the --averages x --fft-size samples)")
            ->check(powerOfTwoFrom64(std::size_t{1} << 20))
            ->needs(transfer)
            ->capture_default_str();
    // Every name in this list must also be known to transferWindowFromName, whose result is used
    // without a test below.
    app.add_option("--transfer-window", transferWindow,
                   "Window of the transfer function's segments: rect (exact for a periodic "
                   "stimulus whose period divides the segment), hann (a random one), bh7 or "
                   "flattop")
        ->check(CLI::IsMember({"rect", "hann", "bh7", "flattop"}))
        ->needs(transfer)
        ->capture_default_str();
    app.add_option("--json", jsonPath, "Write the figures as JSON to this file");
    app.add_option("--report", htmlPath, "Write a self-contained HTML report to this file");
    // Kept for two uses: --csv depends on it, and its count decides whether the series is planned
    // and measured.
    CLI::Option* every =
        app.add_option("--every", everySeconds,
                       "Also measure the whole recording in consecutive blocks of this many "
                       "seconds: level, offset, frequency, SNR, THD and phase per block")
            ->check(CLI::Validator(
                [](const std::string& text) -> std::string {
                    double v = 0;
                    std::size_t used = 0;
                    try {
                        v = std::stod(text, &used);
                    } catch (const std::exception&) {
                        // Marks the failed conversion, so that the one test below refuses it along
                        // with trailing text, infinities, NaN and values that are not above 0.
                        used = 0;
                    }
                    if (used == 0 || used != text.size() || !std::isfinite(v) || !(v > 0)) {
                        return "must be a finite number of seconds above 0: " + text;
                    }
                    return {};
                },
                "SECONDS"));
    // The dependency on --every is what lets the CSV be written further down without a test for a
    // missing series.
    app.add_option("--csv", csvPath,
                   "Write the --every figures to this file as CSV, a row per block and channel")
        ->needs(every);
    std::string fullScaleText;
    std::optional<measureOptions::FullScale> fullScale;
    app.add_option("--full-scale", fullScaleText,
                   "The peak voltage of a full-scale sine, for noise in volts: VOLTS for every "
                   "channel, or CH:VOLTS,... (default: the sidecar's, if the recorder was told)")
        ->type_name("VOLTS")
        ->check([&fullScale](const std::string& text) -> std::string {
            std::string error;
            fullScale = measureOptions::parseFullScale(text, error);
            return fullScale ? std::string() : error;
        });
    std::string bandText;
    std::optional<measureOptions::Band> band;
    app.add_option("--band", bandText,
                   "LO:HI in Hz: noise, SNR and THD+N taken over this band only (default: DC to "
                   "half the sample rate)")
        ->type_name("LO:HI")
        ->check([&band](const std::string& text) -> std::string {
            std::string error;
            band = measureOptions::parseBand(text, error);
            return band ? std::string() : error;
        });
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "adcboard-analyse: " << e.what() << "\nRun adcboard-analyse --help for the "
                  << "options.\n";
        return usageError;
    }
    // Checked before the outputs are tried, so that a name given twice is reported as a bad option
    // with status 2.
    if (const std::string refusal = sameFileRefusal(file, jsonPath, htmlPath, csvPath);
        !refusal.empty()) {
        std::cerr << "adcboard-analyse: " << refusal << '\n';
        return usageError;
    }
    if (const std::string refusal = unwritableOutput(jsonPath, htmlPath, csvPath);
        !refusal.empty()) {
        std::cerr << "adcboard-analyse: " << refusal << '\n';
        return outputError;
    }

    // A FileError thrown anywhere in this block ends in the handler at its end and gives status 1.
    try {
        analyse::Recording recording(file);
        // Describes the recording for the reports. The origin of the rate, the first frame and the
        // notes are filled in as they become known below.
        analyse::Source source{
            file, recording.container(), recording.sampleFormat(), false, 0, recording.sidecar(),
            {}};
        if (!recording.sidecarWarning().empty()) {
            std::cerr << "adcboard-analyse: " << recording.sidecarWarning() << '\n';
            // With --sample-rate the sidecar's warning goes to standard error only; without it,
            // the warning also joins the notes in the reports.
            if (sampleRate <= 0) {
                source.notes.push_back(recording.sidecarWarning());
            }
        }
        if (!recording.is24Bit()) {
            std::cerr << "adcboard-analyse: note: " << file << " holds " << recording.sampleFormat()
                      << " samples, not the converter's 24 bits: they are scaled to the same "
                         "full scale, and codes are 24-bit codes\n";
        }
        analyse::Settings settings;
        // Zero stands for an option that was not given. It cannot be confused with a given rate,
        // because the option's check has already bounded that.
        settings.sampleRateHz = sampleRate > 0 ? sampleRate : recording.sampleRateHz();
        settings.fftSize = fftSize;
        settings.records = averages;
        settings.window = *analyse::windowFromName(windowText);
        settings.sampleBits = recording.sampleBits();
        settings.sampleRateFromOption = sampleRate > 0;
        source.rateFromSidecar = sampleRate <= 0 && recording.rateFromSidecar();
        // The test is negated so that a NaN rate is refused too. A rate from the option has passed
        // the same limits, so only the recording's own rate can fail here.
        if (!(settings.sampleRateHz >= analyse::minSampleRateHz &&
              settings.sampleRateHz <= analyse::maxSampleRateHz)) {
            std::cerr << "adcboard-analyse: " << file << ": its header gives a sample rate of "
                      << recording.headerRateHz() << " Hz, which no recording has: give the "
                      << "rate with --sample-rate\n";
            return fileError;
        }
        for (const unsigned c : driven) {
            if (c >= recording.channels()) {
                std::cerr << "adcboard-analyse: --driven names channel " << c << "; " << file
                          << " has channels 0 to " << recording.channels() - 1 << '\n';
                return usageError;
            }
            // The first pass makes one flag per channel, and later passes leave the size alone.
            // For --driven 0,3 on four channels the flags become true, false, false, true. Without
            // the option the list stays empty.
            settings.driven.resize(recording.channels(), false);
            settings.driven[c] = true;
        }
        // Half the rate is known only now that the recording is open, so this limit could not be
        // part of the option's check.
        if (band && band->hiHz > settings.sampleRateHz / 2) {
            char rate[64];
            std::snprintf(rate, sizeof rate, "%.10g Hz, half of it %.10g Hz", settings.sampleRateHz,
                          settings.sampleRateHz / 2);
            std::cerr << "adcboard-analyse: --band " << bandText << " reaches above half the "
                      << "sample rate of " << file << " (" << rate << ", rate from the "
                      << analyse::rateOrigin(settings, source)
                      << "): give a band that ends there or below\n";
            return usageError;
        }
        settings.band = band;
        if (fullScale) {
            // The channel count is not known while the options are parsed, so a voltage for a
            // channel that the recording lacks is found here.
            if (const auto top = fullScale->highestChannel(); top && *top >= recording.channels()) {
                std::cerr << "adcboard-analyse: --full-scale names channel " << *top << "; " << file
                          << " has channels 0 to " << recording.channels() - 1 << '\n';
                return usageError;
            }
            settings.fullScaleVolts =
                analyse::fullScalePerChannel(*fullScale, recording.channels());
            settings.fullScaleFrom = "option";
        } else {
            std::string warning;
            settings.fullScaleVolts =
                analyse::fullScaleFromSidecar(recording.sidecar(), recording.channels(),
                                              recording.frames(), file + ".json", warning);
            // A problem with the sidecar's voltages does not stop the run: it is shown at once and
            // kept as a note for the reports.
            if (!warning.empty()) {
                std::cerr << "adcboard-analyse: " << warning << '\n';
                source.notes.push_back(warning);
            }
            // fullScaleFrom is set only when voltages were found, so it does not name a source for
            // figures that are absent.
            if (!settings.fullScaleVolts.empty()) {
                settings.fullScaleFrom = "sidecar";
            }
        }
        if (referenceOption->count() > 0) {
            if (reference >= recording.channels()) {
                std::cerr << "adcboard-analyse: --reference names channel " << reference << "; "
                          << file << " has channels 0 to " << recording.channels() - 1
                          << ": name one of them, or leave --reference out\n";
                return usageError;
            }
            // Stays unset without the option. That is how the code below tells a reference the
            // user insisted on from one the analysis may pick.
            settings.reference = reference;
        }
        if (transfer->count() > 0) {
            // The default segment shrinks to the samples analysed: a short --fft-size alone
            // must not be refused for an option it does not give.
            while (transferSegmentOption->count() == 0 && transferSegment > fftSize * averages) {
                // Halving keeps the length a power of two. With --fft-size 1024 and one record,
                // 4096 becomes 2048 and then 1024. It ends at 64 or above, because the smallest
                // record is 64 samples.
                transferSegment /= 2;
            }
            // Only a segment length given by the user can still be too long here.
            if (transferSegment > fftSize * averages) {
                std::cerr << "adcboard-analyse: --transfer-segment " << transferSegment
                          << " is longer than the " << fftSize * averages
                          << " samples analysed (--averages " << averages << " x --fft-size "
                          << fftSize << "): give a shorter segment, or a larger --fft-size or "
                          << "more --averages\n";
                return usageError;
            }
            // The inner optional may be empty, which means the rectangular window; the dereference
            // removes only the outer one, which would be empty for an unknown name.
            settings.transfer = analyse::TransferSettings{
                transferSegment, *analyse::transferWindowFromName(transferWindow)};
        }
        // Taken once and handed to both the series plan and the placement, so that they avoid the
        // same samples.
        const std::vector<analyse::Recording::Damage> damage = recording.damage();
        // The blocks of --every, refused before any long work when they cannot be made.
        std::optional<analyse::SeriesPlan> seriesPlan;
        if (every->count() > 0) {
            seriesPlan =
                analyse::planSeries(recording.frames(), settings.sampleRateHz, everySeconds,
                                    fftSize, recording.losses(), damage, file);
            if (!seriesPlan->refusal.empty()) {
                std::cerr << "adcboard-analyse: " << seriesPlan->refusal << '\n';
                return tooShort;
            }
        }
        // Signed, to match the sample positions in the recording. It counts samples per channel.
        const auto needed = static_cast<std::int64_t>(fftSize * averages);
        const Placement placement = placeRecords(
            recording, damage, needed,
            "--averages " + std::to_string(averages) + " x --fft-size " + std::to_string(fftSize),
            start->count() > 0 ? std::optional<double>(startSeconds) : std::nullopt,
            settings.sampleRateHz);
        if (!placement.refusal.empty()) {
            std::cerr << "adcboard-analyse: " << placement.refusal << '\n';
            return tooShort;
        }
        const std::int64_t first = placement.first;
        // Recorded so that the reports can say where in the recording the figures come from.
        source.firstFrame = first;
        if (!placement.note.empty()) {
            source.notes.push_back(placement.note);
        }
        // The window and the FFT plan take a while to compute: another thread builds them
        // while the file is read.
        std::future<std::unique_ptr<analyse::SpectrumAnalyser>> analyser =
            std::async(std::launch::async, [&settings] {
                return std::make_unique<analyse::SpectrumAnalyser>(settings.window,
                                                                   settings.fftSize);
            });
        // The other thread reads settings through a reference, so settings must not change before
        // get() returns. If the read throws, the future's destructor waits for that thread, and it
        // runs before settings is destroyed because the future was declared later.
        const std::vector<std::vector<double>> samples = recording.read(first, needed);
        const std::unique_ptr<analyse::SpectrumAnalyser> spectrumAnalyser = analyser.get();
        analyse::Analysis analysis = analyse::analyseChannels(samples, settings, *spectrumAnalyser);
        // Only a reference the user named is held to this; the index was checked against the
        // channel count above. With --transfer a broadband reference is allowed, so a missing sine
        // fit is no error there. The check comes before the series and the outputs, so a refusal
        // costs no long measurement and leaves no files.
        if (settings.reference && !settings.transfer &&
            !analysis.channels[*settings.reference].sineFit) {
            const analyse::ChannelFigures& r = analysis.channels[*settings.reference];
            std::cerr << "adcboard-analyse: --reference names channel " << *settings.reference
                      << ", which "
                      << (!r.tone  ? "carries no tone"
                          : r.idle ? "is not driven (--driven): its tone is another channel's"
                                   : "carries a tone the sine fit cannot follow" +
                                         (r.notes.empty() ? std::string() : ": " + r.notes.back()))
                      << "; name a channel with a tone or leave --reference out. Nothing was "
                         "written.\n";
            return usageError;
        }
        if (seriesPlan) {
            // A line on stderr every 5 s of a long run; nothing for a short one.
            double shown = 0;
            const auto progress = [&shown](const analyse::SeriesProgress& p) {
                // Calls at 3, 6, 8 and 12 seconds print at 6 and 12. Without a finished block
                // there is no share to divide by, so no estimate is made.
                if (p.seconds < shown + 5 || p.blocksDone == 0) {
                    return;
                }
                shown = p.seconds;
                const double share =
                    static_cast<double>(p.blocksDone) / static_cast<double>(p.blocksToDo);
                // The time left assumes that the remaining blocks take as long as those done: a
                // quarter done after 30 s gives 30 x 0.75 / 0.25 = 90 s.
                std::fprintf(stderr,
                             "adcboard-analyse: --every: %zu of %zu blocks measured (%.0f%%), "
                             "about %.0f s left\n",
                             p.blocksDone, p.blocksToDo, 100 * share,
                             p.seconds * (1 - share) / share);
            };
            // Reuses the analyser built for the records, so the blocks share its window and FFT
            // size. The reference comes from the channels just analysed, which is why the series
            // has to follow them.
            analysis.series = std::make_shared<const analyse::Series>(
                analyse::measureSeries(recording, *seriesPlan, settings, everySeconds,
                                       analyse::seriesReference(settings, analysis.channels),
                                       *spectrumAnalyser, progress));
        }
        if (!recording.is24Bit()) {
            source.notes.push_back(recording.sampleFormat() +
                                   " samples, scaled to the converter's 24-bit full scale");
        }
        // The table goes out before the files, so its figures are already on standard output if
        // one of the files fails. The files follow one by one, and the first failure ends the run
        // with those before it left in place.
        analyse::printTable(analysis, source, std::cout);
        if (!jsonPath.empty() && !writeFile(jsonPath, [&](std::ostream& out) {
                // The dump indents by two and leaves non-ASCII text as UTF-8. Bytes that are not
                // valid UTF-8, which a file name can hold, are replaced; the default handler would
                // throw.
                out << analyse::toJson(analysis, source)
                           .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                    << '\n';
            })) {
            return outputError;
        }
        if (!htmlPath.empty() && !writeFile(htmlPath, [&](std::ostream& out) {
                analyse::writeHtml(analysis, source, samples, out);
            })) {
            return outputError;
        }
        if (!csvPath.empty() && !writeFile(csvPath, [&](std::ostream& out) {
                // The series exists here, because --csv cannot be given without --every.
                analyse::writeSeriesCsv(*analysis.series, out);
            })) {
            return outputError;
        }
        // The table is an output too: a full disk under `> table.txt` is not success.
        if (!std::cout.flush()) {
            std::cerr << "adcboard-analyse: cannot write the table to standard output\n";
            return outputError;
        }
    } catch (const analyse::FileError& e) {
        std::cerr << "adcboard-analyse: " << e.what() << '\n';
        return fileError;
    }
    return ok;
}
