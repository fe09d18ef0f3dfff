/*
 * Records the ADC's stream into a sample file, with an optional raw copy and a JSON sidecar.
 * recordToFile checks the outputs, looks for the module, sets it up, then lets a ModuleSource feed
 * a Pipeline whose sink is a FileSink. The sink writes the frames, reports losses and stops the
 * flow at the wanted length. RecordingInfo is the shared record: set-up, sink and the code after
 * the flow each fill in part of it, and the sidecar is written from it last. The first error noted
 * there stays and decides the exit status.
 */
#include "record/recorder.h"

#include "adc/adcDevice.h"
#include "board/adcBoard.h"
#include "pipeline/pipeline.h"
#include "record/module.h"
#include "record/sidecar.h"
#include "usb/eeprom.h"
#include "usb/ftStatus.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/utf8Names.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#ifndef ADCBOARD_VERSION
#define ADCBOARD_VERSION "0"
#endif

namespace record {

namespace {

// Reads of 64 KiB, the largest USB request the driver takes: 42 ms of stream at 24414 Hz.
constexpr std::uint32_t readBlockBytes = 65536;
// Milliseconds the chip waits before it sends a partly filled USB packet to the host.
constexpr std::uint8_t latencyTimerMs = 2;
// A recording cut short by a crash can thus have a header about this far behind its data.
constexpr std::uint64_t headerEveryMs = 1000;
constexpr std::uint64_t progressEveryMs = 250;

const auto statusName = ftStatusText;

// A message on `messages`, under the program's name as typed.
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
void say(std::FILE* messages, const std::string& program, const char* format, ...) {
    // No newline is added: the caller's format brings its own, which lets loss() leave a line open
    // and finish it with fprintf. The format attribute makes the compiler check the arguments
    // against the format, as it does for printf.
    std::fprintf(messages, "%s: ", program.c_str());
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(messages, format, arguments);
    va_end(arguments);
}

// "1 sample", "2 samples".
std::string count(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The rf64 flag is looked at only when the format is not CSV. A file asked for as wav is named
// rf64 once it has turned into one.
const char* formatName(FileFormat format, bool rf64) {
    if (format == FileFormat::Csv) {
        return "csv";
    }
    return rf64 ? "rf64" : "wav";
}

// The recording's sink: the sample file (and the raw stream beside it), the losses said on
// `messages` and kept for the sidecar, the header kept valid as the file grows.
class FileSink : public pipeline::Sink {
public:
    // The sink keeps references to the options and to info, so both must outlive it.
    // info.headerRateHz must be set before construction, because the sample file takes it here.
    FileSink(const RecordOptions& o, std::FILE* messages, RecordingInfo& info,
             std::optional<std::uint64_t> wanted)
        : options_(o), messages_(messages), info_(info), wanted_(wanted),
          file_(o.format, o.channels, info.headerRateHz, o.rf64Threshold) {}

    // On failure the reason is in info.error and nothing is printed; the caller words the message.
    bool open() {
        if (!file_.open(options_.output)) {
            fail(file_.error());
            return false;
        }
        if (!options_.raw.empty() && !raw_.open(options_.raw)) {
            fail(raw_.error());
            return false;
        }
        return true;
    }

    // Gives showProgress the pipeline whose position it turns into a data rate. The sink does not
    // own it; until this is called the rate shows as 0.
    void follow(const pipeline::Pipeline& p) { pipeline_ = &p; }

    // All three times start equal, so the first header update and the first progress line come one
    // full interval after the start.
    void start(const pipeline::StreamFormat&) override {
        startMs_ = monotonicMs();
        lastHeader_ = startMs_;
        lastProgress_ = startMs_;
    }

    // A raw file that cannot be written ends the whole recording, even though the sample file may
    // still be fine.
    Flow bytes(std::span<const std::uint8_t> chunk) override {
        if (raw_.isOpen() && !raw_.append(chunk.data(), chunk.size())) {
            fail(raw_.error());
            return Flow::Failed;
        }
        return Flow::Continue;
    }

    Flow frames(std::uint64_t, std::span<const std::int32_t> samples) override {
        // The samples are interleaved, one per channel in each frame: 4096 samples of 8 channels
        // are 512 frames.
        std::size_t frames = samples.size() / options_.channels;
        if (wanted_) {
            // The last block is cut to what is still wanted: with 1000 frames wanted and 900
            // written, a block of 512 gives 100. Since no write goes past the target, the
            // subtraction cannot wrap below zero.
            frames = static_cast<std::size_t>(
                std::min<std::uint64_t>(frames, *wanted_ - file_.framesWritten()));
        }
        if (!file_.write(samples.first(frames * options_.channels))) {
            fail(file_.error());
            return Flow::Failed;
        }
        // Tested right after the write, so the flow ends in the same call that reaches the target.
        // The header update is skipped then; closing the file in drain() follows.
        if (wanted_ && file_.framesWritten() >= *wanted_) {
            return Flow::Done;
        }
        const std::uint64_t now = monotonicMs();
        // The time is looked at only when frames arrive, so the header is not refreshed while the
        // stream is silent, when it would have nothing new to say.
        if (now - lastHeader_ >= headerEveryMs) {
            lastHeader_ = now;
            if (!file_.updateHeader()) {
                fail(file_.error());
                return Flow::Failed;
            }
        }
        if (options_.progress && now - lastProgress_ >= progressEveryMs) {
            lastProgress_ = now;
            showProgress(now - startMs_);
        }
        return Flow::Continue;
    }

    void loss(const pipeline::LossEvent& e) override {
        // Only a read error with no missing count and no discarded bytes takes this way out. It
        // stays out of info_.losses, and so does not turn the exit status into "data lost".
        if (e.cause == LossCause::ReadError && !e.bytesMissing && e.bytesDiscarded == 0) {
            // A read that failed and lost nothing: said, not counted as a loss.
            say(messages_, options_.programName,
                "a read failed (status %u: %s) at sample %llu; "
                "neither the frames nor the clock show data lost there\n",
                static_cast<unsigned>(e.status), statusName(e.status),
                static_cast<unsigned long long>(e.sampleIndex));
            return;
        }
        info_.losses.push_back(e);
        // The progress line ends without a newline, so one is needed here or the message would be
        // appended to it.
        if (options_.progress) {
            std::fputc('\n', messages_);
        }
        // The position is either a range or a single sample. Both forms stop after "discarded, "
        // and one of the branches below completes the line with what is known about missing bytes.
        if (e.lastSampleIndex > e.sampleIndex) {
            say(messages_, options_.programName,
                "data lost between samples %llu and %llu (%s; one "
                "frame in that range may join two): %llu bytes discarded, ",
                static_cast<unsigned long long>(e.sampleIndex),
                static_cast<unsigned long long>(e.lastSampleIndex), causeName(e.cause),
                static_cast<unsigned long long>(e.bytesDiscarded));
        } else {
            say(messages_, options_.programName,
                "data lost at sample %llu (%s): %llu bytes discarded, ",
                static_cast<unsigned long long>(e.sampleIndex), causeName(e.cause),
                static_cast<unsigned long long>(e.bytesDiscarded));
        }
        // Measured by the clock over a range that holds the break: whole frames lost anywhere
        // in it are in that count.
        std::string over;
        // Stays empty when the measured range is absent or a single point; the messages below then
        // read correctly without it.
        if (e.measuredOver && e.measuredOver->last > e.measuredOver->first) {
            over = " between samples " + std::to_string(e.measuredOver->first) + " and " +
                   std::to_string(e.measuredOver->last);
        }
        // From the most to the least certain: a count for this break alone, a count shared with
        // other breaks, only a range in which frames may be missing, nothing known.
        if (e.bytesMissing) {
            std::fprintf(messages_, "%llu bytes missing%s\n",
                         static_cast<unsigned long long>(*e.bytesMissing), over.c_str());
        } else if (e.bytesMissingShared) {
            // sharedBy includes this break: a value of 3 prints "2 other breaks", a value of 2 "1
            // other break".
            const unsigned others = e.sharedBy - 1;
            std::fprintf(messages_, "%llu bytes missing%s together with %u other break%s\n",
                         static_cast<unsigned long long>(*e.bytesMissingShared), over.c_str(),
                         others, others == 1 ? "" : "s");
        } else if (!over.empty()) {
            std::fprintf(messages_, "bytes missing unknown; whole frames may be missing%s\n",
                         over.c_str());
        } else {
            std::fprintf(messages_, "bytes missing unknown\n");
        }
    }

    // The end of the flow (before the losses still open are settled).
    void endFlow() {
        // Draws the progress line once more with the final figures, then ends it so that later
        // messages start on a line of their own.
        if (options_.progress) {
            showProgress(monotonicMs() - startMs_);
            std::fputc('\n', messages_);
        }
    }

    void drain() override {
        // close() stands first in each condition, so both files are closed even when an error is
        // already noted. A failed close counts as an error because buffered data may not have
        // reached the disk.
        if (!file_.close() && info_.error.empty()) {
            fail(file_.error());
        }
        if (raw_.isOpen() && !raw_.close() && info_.error.empty()) {
            fail(raw_.error());
        }
        // Read after the close, when the count is final and it is known whether a wav became RF64.
        info_.samplesWritten = file_.framesWritten();
        info_.format = formatName(options_.format, file_.isRf64());
    }

    std::uint64_t framesWritten() const { return file_.framesWritten(); }

private:
    void showProgress(std::uint64_t elapsedMs) {
        const double seconds = static_cast<double>(elapsedMs) / 1000.0;
        const std::uint64_t position = pipeline_ != nullptr ? pipeline_->position() : 0;
        // An average since the start, not the current speed: a position of 12,000,000 after 8 s
        // shows as 1.50 MB/s. The test avoids dividing by zero when no time has passed.
        const double mbps = seconds > 0 ? static_cast<double>(position) / seconds / 1e6 : 0.0;
        // The carriage return redraws the line in place. Without a newline the output may stay in
        // the buffer, hence the flush.
        std::fprintf(messages_, "\r%8.1f s  %12llu samples  %6.2f MB/s  %zu losses ", seconds,
                     static_cast<unsigned long long>(file_.framesWritten()), mbps,
                     info_.losses.size());
        std::fflush(messages_);
    }

    // Keeps the first error only: a later one, such as a failed close after a full disk, is often
    // just its consequence.
    void fail(const std::string& error) {
        if (info_.error.empty()) {
            info_.error = error;
            info_.endedBy = "error";
        }
    }

    const RecordOptions& options_;
    std::FILE* messages_;
    RecordingInfo& info_;
    // Frames to write; without a value the recording runs until it is stopped or the source ends.
    std::optional<std::uint64_t> wanted_;
    SampleFile file_;
    OutputFile raw_;
    const pipeline::Pipeline* pipeline_ = nullptr;
    std::uint64_t startMs_ = 0;
    std::uint64_t lastHeader_ = 0;
    std::uint64_t lastProgress_ = 0;
};

// Sets up the module and the ADC; false (with a message) when the recording cannot start.
bool setUpBoard(AdcBoard& board, const RecordOptions& o, RecordingInfo& info, std::FILE* messages,
                bool& replugNeeded) {
    // Each step reports through usb.ftStatus, and later steps run only while it is FT_OK, so the
    // status in a message belongs to the step that failed.
    UsbDevice& usb = board.usb;
    usb.open();
    if (usb.ftStatus != FT_OK) {
        say(messages, o.programName,
            "cannot open the module \"%s\" (status %u: %s). Is it "
            "plugged in, and not in use by another program? %s --list "
            "shows the modules attached.\n",
            moduleDescription, static_cast<unsigned>(usb.ftStatus), statusName(usb.ftStatus),
            o.programName.c_str());
        return false;
    }
    usb.reset();
    if (usb.ftStatus == FT_OK) {
        usb.purge();
    }
    if (usb.ftStatus != FT_OK) {
        say(messages, o.programName,
            "the module does not answer (status %u: %s); "
            "unplug it, plug it in again and retry.\n",
            static_cast<unsigned>(usb.ftStatus), statusName(usb.ftStatus));
        return false;
    }
    // Programming the EEPROM wears it and takes effect only at the next plug-in: done only
    // when it does not hold the bench's configuration already.
    EepromContents held;
    // This status comes back directly and is not in usb.ftStatus, so it is tested on its own.
    const FT_STATUS readStatus = readEeprom(usb.ftHandle, held);
    if (readStatus != FT_OK) {
        say(messages, o.programName, "cannot read the module's EEPROM (status %u: %s).\n",
            static_cast<unsigned>(readStatus), statusName(readStatus));
        return false;
    }
    // Taken before the comparison, while held is in scope; the sidecar names the module by it.
    info.moduleSerial = held.serialNumber;
    FT_PROGRAM_DATA wanted{};
    fillProgramData(wanted);
    if (!eepromMatches(held, wanted)) {
        usb.programEeprom();
        if (usb.ftStatus != FT_OK) {
            say(messages, o.programName,
                "the module's EEPROM does not hold this bench's "
                "configuration and programming it failed (status %u: %s).\n",
                static_cast<unsigned>(usb.ftStatus), statusName(usb.ftStatus));
            return false;
        }
        say(messages, o.programName,
            "the module's EEPROM has been programmed for this bench. "
            "The module takes the new setting only when it is plugged in: unplug it, "
            "plug it in again, then run %s again. Nothing was recorded.\n",
            o.programName.c_str());
        // Success in programming still returns false, because the running module keeps its old
        // setting. The flag tells this case from a real failure.
        replugNeeded = true;
        return false;
    }
    // The start levels come first, so the control lines are driven before the ADC's registers are
    // written through them.
    usb.driveStartLevels();
    if (usb.ftStatus == FT_OK) {
        board.configureAdc(o.rateHz);
    }
    if (usb.ftStatus == FT_OK) {
        // Chip select high: the control port stays idle while the ADC streams.
        usb.pin3.setAndWrite(1);
    }
    if (usb.ftStatus != FT_OK) {
        say(messages, o.programName,
            "the ADC's control port could not be driven (status %u: "
            "%s); the ADC is not configured.\n",
            static_cast<unsigned>(usb.ftStatus), statusName(usb.ftStatus));
        return false;
    }
    const FT_STATUS status = FT_SetLatencyTimer(usb.ftHandle, latencyTimerMs);
    if (status != FT_OK) {
        say(messages, o.programName, "cannot set the module up for streaming (status %u: %s).\n",
            static_cast<unsigned>(status), statusName(status));
        return false;
    }
    // Taken after configureAdc has set the rate; recordToFile derives the exact sample rate from
    // this value.
    info.register1 = board.adc.getRegister1Value();
    return true;
}

// Returns 0 when the outputs can be used, exitDeviceOrFile when one cannot be written and
// exitUsage when two are the same file.
int checkOutputs(const RecordOptions& o, const std::string& sidecar, std::FILE* messages) {
    struct Output {
        const char* what;
        // A reference on purpose: the loop below recognises the sidecar by the address of its
        // name, which a copied string would not share.
        const std::string& name;
    };
    std::vector<Output> outputs{{"sample file", o.output}, {"sidecar", sidecar}};
    if (!o.raw.empty()) {
        outputs.push_back({"raw file", o.raw});
    }
    // Each can be written (the sidecar is written beside its name and renamed into place, so
    // its folder must take a new file), then no two are one: a name through a folder that does
    // not exist is no file at all.
    for (const Output& out : outputs) {
        std::string why = files::whyNotWritable(out.name);
        if (why.empty() && &out.name == &sidecar) {
            why = files::whyNoFileBeside(out.name);
            if (!why.empty()) {
                why = "no new file can be made in its folder (" + why + ")";
            }
        }
        if (!why.empty()) {
            say(messages, o.programName,
                "cannot write the %s %s: %s. Choose a writable output "
                "(-o FILE). Nothing was recorded.\n",
                out.what, out.name.c_str(), why.c_str());
            return exitDeviceOrFile;
        }
    }
    // Compares each pair once. With a raw file these are sample file and sidecar, sample file and
    // raw file, sidecar and raw file.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        for (std::size_t j = i + 1; j < outputs.size(); ++j) {
            if (files::sameFile(outputs[i].name, outputs[j].name)) {
                say(messages, o.programName,
                    "the %s (%s) and the %s (%s) are the same file: one "
                    "would destroy the other. Give each its own name. Nothing was "
                    "recorded.\n",
                    outputs[i].what, outputs[i].name.c_str(), outputs[j].what,
                    outputs[j].name.c_str());
                return exitUsage;
            }
        }
    }
    return 0;
}

} // namespace

std::string sidecarPathFor(const std::string& output) {
    return output + ".json";
}

// Setting stop from elsewhere ends the recording in the normal way: files are closed and the
// sidecar is written. Returns before the flow starts leave no sidecar.
RecordOutcome recordToFile(const RecordOptions& o, const std::atomic<bool>& stop,
                           std::FILE* messages) {
    RecordOutcome outcome;
    outcome.sidecarPath = sidecarPathFor(o.output);
    RecordingInfo info;
    info.tool = "adcboard-record";
    info.toolVersion = ADCBOARD_VERSION;
    info.output = o.output;
    info.rawOutput = o.raw;
    info.channels = o.channels;
    info.fullScale = o.fullScale;
    info.moduleDescription = moduleDescription;
    // Provisional: the sink's drain() replaces it with the format the file really ended in.
    info.format = formatName(o.format, o.format == FileFormat::Rf64);

    // Every output is checked before the module is touched: a bad name fails at once, and
    // nothing is opened for writing while two outputs might be one file.
    if (const int status = checkOutputs(o, outcome.sidecarPath, messages); status != 0) {
        outcome.exitStatus = status;
        return outcome;
    }

    // No module, or one another program holds: said once, before the board code (whose lines
    // would have it opened and closed) runs at all.
    const ModulePresence presence = findModule(moduleDescription);
    // Unknown is let through: the driver's list could not be read, and opening the module then
    // gives a status worth reporting.
    if (presence == ModulePresence::Absent || presence == ModulePresence::InUse) {
        if (presence == ModulePresence::Absent) {
            say(messages, o.programName,
                "no module \"%s\" is attached. Is it plugged in? %s --list shows the modules "
                "attached. Nothing was recorded.\n",
                moduleDescription, o.programName.c_str());
        } else {
            say(messages, o.programName,
                "the module \"%s\" is in use by another program; close it and retry. Nothing "
                "was recorded.\n",
                moduleDescription);
        }
        outcome.exitStatus = exitDeviceOrFile;
        return outcome;
    }

    // Held by pointer so that it can be destroyed, and the module closed, before this function
    // ends.
    auto board = std::make_unique<AdcBoard>();
    bool replugNeeded = false;
    if (!setUpBoard(*board, o, info, messages, replugNeeded)) {
        outcome.exitStatus = exitDeviceOrFile;
        return outcome;
    }
    info.sampleRateHz = registerOneSampleRateHz(board->adc.crystalFrequency, info.register1);
    // The file header takes a whole number, so 195312.5 Hz is stored there as 195313. The exact
    // rate goes to the sidecar and is used for all calculations here.
    info.headerRateHz = static_cast<std::uint32_t>(std::lround(info.sampleRateHz));
    // The stream's full rate: the number of channels asked for plays no part, since the selection
    // is made on the host.
    const double byteRateHz = info.sampleRateHz * bytesPerFrame;
    std::optional<std::uint64_t> wanted = o.samples;
    if (o.seconds) {
        // Uses the exact rate and rounds down: 0.5 s at 195312.5 Hz is 97656.25 samples, so 97656
        // are wanted.
        wanted = static_cast<std::uint64_t>(std::floor(*o.seconds * info.sampleRateHz));
    }

    FileSink sink(o, messages, info, wanted);
    if (!sink.open()) {
        say(messages, o.programName, "%s. Choose a writable output (-o FILE).\n",
            info.error.c_str());
        outcome.exitStatus = exitDeviceOrFile;
        return outcome;
    }
    if (!o.quiet) {
        say(messages, o.programName, "recording %s at %.4f Hz to %s\n",
            count(o.channels, "channel", "channels").c_str(), info.sampleRateHz, o.output.c_str());
    }
    pipeline::SourceSettings sourceSettings;
    sourceSettings.byteRateHz = byteRateHz;
    sourceSettings.readBlockBytes = readBlockBytes;
    sourceSettings.realtime = o.realtime;
    sourceSettings.messages = messages;
    sourceSettings.programName = o.programName;
    // The source reads through the board's handle, so the board must not be reset before join()
    // below has returned.
    pipeline::ModuleSource source(board->usb.ftHandle, sourceSettings);
    pipeline::Pipeline flow({o.channels, info.sampleRateHz}, readBlockBytes);
    flow.addSink(sink);
    // The two refer to each other: the pipeline delivers to the sink, and the sink asks the
    // pipeline for its position. Both live until this function returns.
    sink.follow(flow);
    info.startTimeUtc = utcNow();
    flow.start();
    source.start(stop);
    // Blocks here for the length of the recording; end then tells which side finished it.
    const pipeline::Pipeline::End end = flow.flow(source, stop);
    // The reader is told that nobody takes its data any more, then waited for. Its status and byte
    // counts are read only after that.
    source.consumerDone();
    source.join();
    sink.endFlow();
    if (end == pipeline::Pipeline::End::SinkDone) {
        info.endedBy = o.seconds ? "seconds" : "samples";
    } else if (end == pipeline::Pipeline::End::Stopped) {
        info.endedBy = "interrupt";
    }
    const bool target = end == pipeline::Pipeline::End::SinkDone;
    // Skipped when the sink failed, as fail() has already set endedBy to "error".
    if (info.endedBy.empty()) {
        // The reader ended first.
        if (source.timedOutWithNoData()) {
            // Tried first because it names the likeliest cause, a missing or unpowered board, more
            // plainly than a driver status would.
            info.error = "no data from the ADC within the read time-out: is the ADC board "
                         "connected and powered?";
        } else if (source.failedStatus() != FT_OK) {
            const FT_STATUS s = source.failedStatus();
            info.error = std::string("reading from the module failed (status ") +
                         std::to_string(s) + ": " + statusName(s) + "); was it unplugged?";
        } else if (stop.load()) {
            info.endedBy = "interrupt";
        }
        if (!info.error.empty()) {
            info.endedBy = "error";
        }
    }
    // Gaps in the part of the stream after the last sample written are not part of the
    // recording.
    flow.drain(source, target ? sink.framesWritten() : UINT64_MAX);
    info.leadingBytesSkipped = flow.leadingBytesSkipped();
    info.bytesReceived = source.bytesReceived();
    info.hostRingOverflowBytes = source.overflowBytes();
    // The source has been joined and its counters copied, so nothing uses the handle any longer.
    board.reset(); // the module closed before the summary

    std::string sidecarError;
    // Asked before the write, because afterwards a file of that name could be either the new
    // sidecar or an old one.
    const bool earlierSidecar = std::filesystem::exists(utf8::path(outcome.sidecarPath));
    const bool sidecarWritten = writeSidecar(outcome.sidecarPath, info, sidecarError);
    outcome.samplesWritten = info.samplesWritten;
    outcome.losses = info.losses;
    // The sample file's folder may have been removed while the recording ran: the samples are
    // then gone too, and no message may send the user looking for them.
    const bool samplesKept = std::filesystem::exists(utf8::path(o.output));
    const std::string samples = count(info.samplesWritten, "sample", "samples") + " per channel";
    const std::string gone = "the sample file " + o.output +
                             " is gone too (was it or its folder removed while recording?): "
                             "nothing of the recording is kept";
    // An error and a failed sidecar are reported separately, so one run can print both messages;
    // either gives the same exit status.
    if (!info.error.empty()) {
        if (samplesKept) {
            say(messages, o.programName, "%s. The %s before it are in %s.\n", info.error.c_str(),
                samples.c_str(), o.output.c_str());
        } else {
            say(messages, o.programName, "%s; %s.\n", info.error.c_str(), gone.c_str());
        }
        outcome.exitStatus = exitDeviceOrFile;
    }
    if (!sidecarWritten) {
        const std::string earlier =
            earlierSidecar ? "; the " + outcome.sidecarPath +
                                 " there is an earlier recording's and does not describe this one"
                           : "";
        if (samplesKept) {
            say(messages, o.programName,
                "%s; the samples in %s are valid (%s), but their exact sample rate and any loss "
                "of data are recorded nowhere but in the messages above%s.\n",
                sidecarError.c_str(), o.output.c_str(), samples.c_str(), earlier.c_str());
        } else {
            say(messages, o.programName, "%s; %s.\n", sidecarError.c_str(), gone.c_str());
        }
        outcome.exitStatus = exitDeviceOrFile;
    }
    if (info.error.empty() && sidecarWritten) {
        // The only place that sets a success status. Losses alone make it exitDataLost; the
        // recording itself is still usable.
        outcome.exitStatus = info.losses.empty() ? exitComplete : exitDataLost;
    }
    if (!o.quiet) {
        // The temporary strings behind these c_str() calls live until the whole statement ends, so
        // they are valid while say() prints.
        say(messages, o.programName, "%s written to %s, %s%s\n", samples.c_str(), o.output.c_str(),
            count(info.losses.size(), "loss event", "loss events").c_str(),
            sidecarWritten ? ("; details in " + outcome.sidecarPath).c_str() : "");
    }
    return outcome;
}

} // namespace record

namespace record {

// For programs that run the stream pipeline themselves (the live bench): the recorder's own
// set-up and file sink.
bool setUpModule(AdcBoard& board, const RecordOptions& options, RecordingInfo& info,
                 std::FILE* messages) {
    // The flag is dropped: the caller gets false both for a failure and for an EEPROM just
    // programmed, and only the printed message tells them apart.
    bool replugNeeded = false;
    return setUpBoard(board, options, info, messages, replugNeeded);
}

// Returns null when a file cannot be opened, with the reason in info.error and nothing printed.
// The sink keeps references to options and info, so the caller must keep both alive for as long as
// it holds the sink.
std::unique_ptr<pipeline::Sink> openFileSink(const RecordOptions& options, std::FILE* messages,
                                             RecordingInfo& info,
                                             std::optional<std::uint64_t> wanted) {
    auto sink = std::make_unique<FileSink>(options, messages, info, wanted);
    if (!sink->open()) {
        return nullptr;
    }
    return sink;
}

} // namespace record
