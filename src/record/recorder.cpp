#include "record/recorder.h"

#include "adc/adcDevice.h"
#include "board/adcBoard.h"
#include "record/frameStream.h"
#include "record/module.h"
#include "record/sidecar.h"
#include "usb/eeprom.h"
#include "usb/ftStatus.h"
#include "util/clock.h"
#include "util/spscRing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <memory>
#include <thread>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#endif

#ifndef ADCBOARD_VERSION
#define ADCBOARD_VERSION "0"
#endif

namespace record {

namespace {

// Reads of 64 KiB, the largest USB request the driver takes: 42 ms of stream at 24414 Hz.
constexpr std::uint32_t readBlockBytes = 65536;
// 2.7 s of stream at 24414 Hz between the reader and the writer: room for the writer's pauses
// (a disk that stalls), and all of it is resident once the ring has gone round once.
constexpr std::size_t hostRingBytes = std::size_t{4} << 20;
constexpr std::size_t noticeRingSize = 256;
// A full host ring: the reader waits this long (on the tool's clock) for the writer before it
// drops the block; the driver's own queue holds the stream meanwhile.
constexpr std::uint64_t hostRingGraceMs = 10;
constexpr std::uint8_t latencyTimerMs = 2;
constexpr std::uint64_t headerEveryMs = 1000;
constexpr std::uint64_t progressEveryMs = 250;
// Failed reads in a row before the module is given up as gone.
constexpr unsigned maxFailedReads = 3;

std::atomic<bool>* stopFlag = nullptr;

extern "C" void onStopSignal(int) {
    if (stopFlag != nullptr) {
        stopFlag->store(true);
    }
}

const auto statusName = ftStatusText;

const char* formatName(FileFormat format, bool rf64) {
    if (format == FileFormat::Csv) {
        return "csv";
    }
    return rf64 ? "rf64" : "wav";
}

// What the reader thread shares with the writer.
struct Stream {
    SpscRing<std::uint8_t> bytes{hostRingBytes};
    SpscRing<ReaderNotice> notices{noticeRingSize};
    std::atomic<bool> writerDone{false};
    std::atomic<std::uint64_t> received{0};
    std::atomic<FT_STATUS> failedStatus{FT_OK}; // the read that ended the recording
    std::atomic<bool> noData{false};
};

void pushNotice(Stream& s, const ReaderNotice& notice) {
    // The writer drains notices all the time; a full notice ring means it has stopped.
    for (int tries = 0; tries < 1000 && !s.notices.tryPush(&notice, 1); ++tries) {
        if (s.writerDone.load()) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The module holds only milliseconds of stream: the reader must get the processor as soon as
// its read returns, also on a busy machine. It asks for a real-time priority where the system
// grants one (Windows to any user; Linux to root or with CAP_SYS_NICE) and carries on at normal
// priority where it does not. It spends its time waiting in reads, so it starves nothing.
void raiseReaderPriority() {
#if defined(_WIN32)
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
#else
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
#endif
}

void readStream(FT_HANDLE handle, double byteRateHz, const std::atomic<bool>& stop, Stream& s) {
    raiseReaderPriority();
    std::vector<std::uint8_t> block(readBlockBytes);
    // The stream starts afresh at this purge, and the time check counts from it. From here on
    // a read must always be waiting: the module holds only milliseconds of stream. The transfer
    // size comes after the purge: the driver's requests then start on the new stream, and none
    // is in flight with bytes from before it.
    FT_STATUS status = FT_Purge(handle, FT_PURGE_RX);
    const std::uint64_t startMs = monotonicMs();
    if (status == FT_OK) {
        status = FT_SetUSBParameters(handle, readBlockBytes, readBlockBytes);
    }
    if (status != FT_OK) {
        s.failedStatus.store(status);
        s.bytes.close();
        return;
    }
    TimeCheck timeCheck(byteRateHz, startMs);
    std::uint64_t received = 0;
    unsigned failedReads = 0;
    // Blocks refused one after the other are one gap: one notice when the next block fits.
    std::optional<ReaderNotice> overflow;
    const auto reportOverflow = [&] {
        if (overflow) {
            pushNotice(s, *overflow);
            overflow.reset();
        }
    };
    while (!stop.load() && !s.writerDone.load()) {
        std::uint32_t got = 0;
        const FT_STATUS readStatus = FT_Read(handle, block.data(), readBlockBytes, &got);
        const std::uint64_t pushed = s.bytes.pushedItems();
        if (readStatus != FT_OK) {
            pushNotice(s, ReaderNotice{LossCause::ReadError, readStatus, pushed, pushed, 0});
            if (++failedReads >= maxFailedReads) {
                s.failedStatus.store(readStatus);
                break;
            }
            continue;
        }
        failedReads = 0;
        if (got == 0) {
            s.noData.store(true);
            break;
        }
        received += got;
        s.received.store(received);
        if (s.bytes.room() < got) {
            const std::uint64_t waitFrom = monotonicMs();
            while (s.bytes.room() < got && !s.writerDone.load() &&
                   monotonicMs() - waitFrom < hostRingGraceMs) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        if (s.writerDone.load()) {
            break; // the recording has ended: these bytes are after it
        }
        if (!s.bytes.tryPush(block.data(), got)) {
            if (!overflow) {
                overflow = ReaderNotice{LossCause::HostOverflow, 0, pushed, pushed, 0};
            }
            overflow->bytesMissing += got;
        } else {
            reportOverflow();
        }
        std::uint32_t queued = 0;
        if (FT_GetQueueStatus(handle, &queued) != FT_OK) {
            queued = 0;
        }
        const std::uint64_t position = s.bytes.pushedItems();
        if (const auto deficit = timeCheck.check(monotonicMs(), received, queued, position)) {
            pushNotice(s, ReaderNotice{LossCause::TimeDeficit, 0, deficit->fromPosition,
                                       position + queued, deficit->bytes});
        }
    }
    reportOverflow();
    s.bytes.close();
}

class Writer {
public:
    Writer(const RecordOptions& o, std::FILE* messages, RecordingInfo& info)
        : options_(o), messages_(messages), info_(info),
          file_(o.format, o.channels, info.headerRateHz, o.rf64Threshold), frames_(o.channels),
          // A notice comes at the latest some reads after the gap, once the time check has
          // confirmed it.
          ledger_((TimeCheck::confirmations + 2) * std::uint64_t{readBlockBytes}) {}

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

    // Takes the stream until the wanted length, `stop`, a write error or the reader's end.
    void run(Stream& s, const std::atomic<bool>& stop, std::optional<std::uint64_t> wanted) {
        const std::uint64_t startMs = monotonicMs();
        std::uint64_t lastHeader = startMs;
        std::uint64_t lastProgress = startMs;
        for (;;) {
            takeNotices(s);
            const std::span<const std::uint8_t> readable = s.bytes.readable();
            if (readable.empty()) {
                if (s.bytes.closed()) {
                    takeNotices(s);
                    break;
                }
                if (stop.load()) {
                    info_.endedBy = "interrupt";
                    break;
                }
                s.bytes.waitForData();
                continue;
            }
            const std::uint64_t stopAt = ledger_.nextStop(position_);
            // A read's worth at a time: the decoded samples stay small, and a write that fails
            // takes at most that much with it.
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>({readable.size(), stopAt - position_, readBlockBytes}));
            const std::span<const std::uint8_t> chunk = readable.first(n);
            if (raw_.isOpen() && !raw_.append(chunk.data(), chunk.size())) {
                fail(raw_.error());
                break;
            }
            samples_.clear();
            breaks_.clear();
            frames_.feed(chunk, samples_, breaks_);
            s.bytes.release(n);
            position_ += n;
            for (const FrameBreak& b : breaks_) {
                ledger_.addBreak(b);
            }
            std::size_t frames = samples_.size() / options_.channels;
            if (wanted) {
                frames = static_cast<std::size_t>(
                    std::min<std::uint64_t>(frames, *wanted - file_.framesWritten()));
            }
            if (!file_.write(std::span(samples_).first(frames * options_.channels))) {
                fail(file_.error());
                break;
            }
            settle(false);
            if (wanted && file_.framesWritten() >= *wanted) {
                info_.endedBy = options_.seconds ? "seconds" : "samples";
                break;
            }
            if (stop.load()) {
                info_.endedBy = "interrupt";
                break;
            }
            const std::uint64_t now = monotonicMs();
            if (now - lastHeader >= headerEveryMs) {
                lastHeader = now;
                if (!file_.updateHeader()) {
                    fail(file_.error());
                    break;
                }
            }
            if (options_.progress && now - lastProgress >= progressEveryMs) {
                lastProgress = now;
                showProgress(now - startMs);
            }
        }
        if (options_.progress) {
            showProgress(monotonicMs() - startMs);
            std::fputc('\n', messages_);
        }
    }

    // After the reader has stopped: remaining losses settled, files closed.
    void finish(Stream& s, bool truncatedAtTarget) {
        takeNotices(s);
        frames_.finish(breaks_);
        for (const FrameBreak& b : breaks_) {
            ledger_.addBreak(b);
        }
        breaks_.clear();
        // Gaps in the part of the stream after the last sample written are not part of the
        // recording.
        settle(true, truncatedAtTarget ? file_.framesWritten() : UINT64_MAX);
        if (!file_.close() && info_.error.empty()) {
            fail(file_.error());
        }
        if (raw_.isOpen() && !raw_.close() && info_.error.empty()) {
            fail(raw_.error());
        }
        info_.samplesWritten = file_.framesWritten();
        info_.leadingBytesSkipped = frames_.leadingBytesSkipped();
        info_.format = formatName(options_.format, file_.isRf64());
    }

private:
    void takeNotices(Stream& s) {
        for (std::span<const ReaderNotice> n = s.notices.readable(); !n.empty();
             n = s.notices.readable()) {
            for (const ReaderNotice& notice : n) {
                ledger_.addNotice(notice, position_, frames_.framesDecoded());
            }
            s.notices.release(n.size());
        }
    }

    // Events at or after sample `cut` are left out.
    void settle(bool all, std::uint64_t cut = UINT64_MAX) {
        settled_.clear();
        if (all) {
            ledger_.finish(frames_.framesDecoded(), settled_);
        } else {
            ledger_.advance(position_, frames_.framesDecoded(), settled_);
        }
        for (const LossEvent& e : settled_) {
            if (e.sampleIndex >= cut) {
                continue;
            }
            if (e.cause == LossCause::ReadError && !e.bytesMissing && e.bytesDiscarded == 0) {
                // A read that failed and lost nothing: said, not counted as a loss.
                std::fprintf(messages_,
                             "adcboard-record: a read failed (status %u: %s) at sample %llu; no "
                             "data was lost\n",
                             static_cast<unsigned>(e.status), statusName(e.status),
                             static_cast<unsigned long long>(e.sampleIndex));
                continue;
            }
            info_.losses.push_back(e);
            if (options_.progress) {
                std::fputc('\n', messages_);
            }
            std::fprintf(messages_,
                         "adcboard-record: data lost at sample %llu (%s): %llu bytes discarded, ",
                         static_cast<unsigned long long>(e.sampleIndex), causeName(e.cause),
                         static_cast<unsigned long long>(e.bytesDiscarded));
            if (e.bytesMissing) {
                std::fprintf(messages_, "%llu bytes missing\n",
                             static_cast<unsigned long long>(*e.bytesMissing));
            } else {
                std::fprintf(messages_, "bytes missing unknown\n");
            }
        }
    }

    void showProgress(std::uint64_t elapsedMs) {
        const double seconds = static_cast<double>(elapsedMs) / 1000.0;
        const double mbps = seconds > 0 ? static_cast<double>(position_) / seconds / 1e6 : 0.0;
        std::fprintf(messages_, "\r%8.1f s  %12llu samples  %6.2f MB/s  %zu losses ", seconds,
                     static_cast<unsigned long long>(file_.framesWritten()), mbps,
                     info_.losses.size());
        std::fflush(messages_);
    }

    void fail(const std::string& error) {
        if (info_.error.empty()) {
            info_.error = error;
            info_.endedBy = "error";
        }
    }

    const RecordOptions& options_;
    std::FILE* messages_;
    RecordingInfo& info_;
    SampleFile file_;
    OutputFile raw_;
    FrameStream frames_;
    LossLedger ledger_;
    std::uint64_t position_ = 0;
    std::vector<std::int32_t> samples_;
    std::vector<FrameBreak> breaks_;
    std::vector<LossEvent> settled_;
};

// Sets up the module and the ADC; false (with a message) when the recording cannot start.
bool setUpBoard(AdcBoard& board, const RecordOptions& o, RecordingInfo& info, std::FILE* messages,
                bool& replugNeeded) {
    UsbDevice& usb = board.usb;
    usb.open();
    if (usb.ftStatus != FT_OK) {
        std::fprintf(messages,
                     "adcboard-record: cannot open the module \"%s\" (status %u: %s). Is it "
                     "plugged in, and not in use by another program? adcboard-record --list "
                     "shows the modules attached.\n",
                     moduleDescription, static_cast<unsigned>(usb.ftStatus),
                     statusName(usb.ftStatus));
        return false;
    }
    usb.reset();
    if (usb.ftStatus == FT_OK) {
        usb.purge();
    }
    if (usb.ftStatus != FT_OK) {
        std::fprintf(messages,
                     "adcboard-record: the module does not answer (status %u: %s); "
                     "unplug it, plug it in again and retry.\n",
                     static_cast<unsigned>(usb.ftStatus), statusName(usb.ftStatus));
        return false;
    }
    // Programming the EEPROM wears it and takes effect only at the next plug-in: done only
    // when it does not hold the bench's configuration already.
    EepromContents held;
    const FT_STATUS readStatus = readEeprom(usb.ftHandle, held);
    if (readStatus != FT_OK) {
        std::fprintf(messages,
                     "adcboard-record: cannot read the module's EEPROM (status %u: %s).\n",
                     static_cast<unsigned>(readStatus), statusName(readStatus));
        return false;
    }
    info.moduleSerial = held.serialNumber;
    FT_PROGRAM_DATA wanted{};
    fillProgramData(wanted);
    if (!eepromMatches(held, wanted)) {
        usb.programEeprom();
        if (usb.ftStatus != FT_OK) {
            std::fprintf(messages,
                         "adcboard-record: the module's EEPROM does not hold this bench's "
                         "configuration and programming it failed (status %u: %s).\n",
                         static_cast<unsigned>(usb.ftStatus), statusName(usb.ftStatus));
            return false;
        }
        std::fprintf(messages,
                     "adcboard-record: the module's EEPROM has been programmed for this bench. "
                     "The module takes the new setting only when it is plugged in: unplug it, "
                     "plug it in again, then run adcboard-record again. Nothing was recorded.\n");
        replugNeeded = true;
        return false;
    }
    usb.driveStartLevels();
    if (usb.ftStatus == FT_OK) {
        board.configureAdc(o.rateHz);
    }
    if (usb.ftStatus == FT_OK) {
        // Chip select high: the control port stays idle while the ADC streams.
        usb.pin3.setAndWrite(1);
    }
    if (usb.ftStatus != FT_OK) {
        std::fprintf(messages,
                     "adcboard-record: the ADC's control port could not be driven (status %u: "
                     "%s); the ADC is not configured.\n",
                     static_cast<unsigned>(usb.ftStatus), statusName(usb.ftStatus));
        return false;
    }
    const FT_STATUS status = FT_SetLatencyTimer(usb.ftHandle, latencyTimerMs);
    if (status != FT_OK) {
        std::fprintf(messages,
                     "adcboard-record: cannot set the module up for streaming (status %u: %s).\n",
                     static_cast<unsigned>(status), statusName(status));
        return false;
    }
    info.register1 = board.adc.getRegister1Value();
    return true;
}

} // namespace

std::string sidecarPathFor(const std::string& output) {
    return output + ".json";
}

void installStopHandlers(std::atomic<bool>& stop) {
    stopFlag = &stop;
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
#if defined(SIGXFSZ)
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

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
    info.moduleDescription = moduleDescription;
    info.format = formatName(o.format, o.format == FileFormat::Rf64);

    auto board = std::make_unique<AdcBoard>();
    bool replugNeeded = false;
    if (!setUpBoard(*board, o, info, messages, replugNeeded)) {
        outcome.exitStatus = exitDeviceOrFile;
        return outcome;
    }
    info.sampleRateHz = registerOneSampleRateHz(board->adc.crystalFrequency, info.register1);
    info.headerRateHz = static_cast<std::uint32_t>(std::lround(info.sampleRateHz));
    const double byteRateHz = info.sampleRateHz * bytesPerFrame;
    std::optional<std::uint64_t> wanted = o.samples;
    if (o.seconds) {
        wanted = static_cast<std::uint64_t>(std::floor(*o.seconds * info.sampleRateHz));
    }

    Writer writer(o, messages, info);
    if (!writer.open()) {
        std::fprintf(messages, "adcboard-record: %s. Choose a writable output (-o FILE).\n",
                     info.error.c_str());
        outcome.exitStatus = exitDeviceOrFile;
        return outcome;
    }
    if (!o.quiet) {
        std::fprintf(messages, "adcboard-record: recording %u channels at %.4f Hz to %s\n",
                     o.channels, info.sampleRateHz, o.output.c_str());
    }
    auto stream = std::make_unique<Stream>();
    info.startTimeUtc = utcNow();
    {
        std::thread reader(readStream, board->usb.ftHandle, byteRateHz, std::cref(stop),
                           std::ref(*stream));
        writer.run(*stream, stop, wanted);
        stream->writerDone.store(true);
        reader.join();
    }
    const bool target = info.endedBy == "seconds" || info.endedBy == "samples";
    if (info.endedBy.empty()) {
        // The reader ended first.
        if (stream->noData.load()) {
            info.error = "no data from the ADC within the read time-out: is the ADC board "
                         "connected and powered?";
        } else if (stream->failedStatus.load() != FT_OK) {
            const FT_STATUS s = stream->failedStatus.load();
            info.error = std::string("reading from the module failed (status ") +
                         std::to_string(s) + ": " + statusName(s) + "); was it unplugged?";
        } else if (stop.load()) {
            info.endedBy = "interrupt";
        }
        if (!info.error.empty()) {
            info.endedBy = "error";
        }
    }
    writer.finish(*stream, target);
    info.bytesReceived = stream->received.load();
    info.hostRingOverflowBytes = stream->bytes.overflowItems();
    board.reset(); // the module closed before the summary

    std::string sidecarError;
    const bool sidecarWritten = writeSidecar(outcome.sidecarPath, info, sidecarError);
    outcome.samplesWritten = info.samplesWritten;
    outcome.losses = info.losses;
    if (!info.error.empty()) {
        std::fprintf(messages, "adcboard-record: %s. The %llu samples before it are in %s.\n",
                     info.error.c_str(), static_cast<unsigned long long>(info.samplesWritten),
                     o.output.c_str());
        outcome.exitStatus = exitDeviceOrFile;
    } else if (!sidecarWritten) {
        std::fprintf(messages, "adcboard-record: %s; the samples are in %s.\n",
                     sidecarError.c_str(), o.output.c_str());
        outcome.exitStatus = exitDeviceOrFile;
    } else {
        outcome.exitStatus = info.losses.empty() ? exitComplete : exitDataLost;
    }
    if (!o.quiet) {
        std::fprintf(messages,
                     "adcboard-record: %llu samples per channel written to %s, %zu "
                     "loss events; details in %s\n",
                     static_cast<unsigned long long>(info.samplesWritten), o.output.c_str(),
                     info.losses.size(), outcome.sidecarPath.c_str());
    }
    return outcome;
}

} // namespace record
