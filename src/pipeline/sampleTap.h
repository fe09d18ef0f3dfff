// A sink for a consumer on another thread (a live view): it copies the decoded frames and the
// losses into lock-free rings of its own and returns at once. When its consumer falls behind,
// a block that does not fit is dropped whole and counted, so the pipeline (and the recording
// beside it) never waits for the view. The consumer reads pieces(), samples(), losses() and,
// once samples().closed(), knows the stream has ended.
#pragma once

#include "pipeline/pipeline.h"
#include "pipeline/spscRing.h"

#include <atomic>
#include <cstdint>
#include <optional>

namespace pipeline {

class SampleTap : public Sink {
public:
    // Where a block of frames lies in the stream: the consumer finds a block it was not given
    // as a jump from one piece's frames to the next.
    struct Piece {
        std::uint64_t firstFrame = 0;
        std::uint64_t frames = 0;
    };

    // Room for at least `frameCapacity` frames of `channels` samples, and `lossCapacity` losses.
    SampleTap(unsigned channels, std::size_t frameCapacity, std::size_t lossCapacity = 256)
        : channels_(channels), samples_(std::size_t{channels} * frameCapacity),
          // A piece holds a frame at least: there is always room for the pieces of the
          // samples that fit.
          pieces_(samples_.capacity() / channels + 1), losses_(lossCapacity) {}

    Flow frames(std::uint64_t firstFrame, std::span<const std::int32_t> samples) override {
        // Samples first, then their piece: a consumer that sees a piece finds its samples.
        if (!samples.empty() && samples_.tryPush(samples.data(), samples.size())) {
            const Piece piece{firstFrame, samples.size() / channels_};
            pieces_.tryPush(&piece, 1);
        }
        return Flow::Continue;
    }
    void loss(const LossEvent& event) override { losses_.tryPush(&event, 1); }
    void checking(bool checking) override { checking_.store(checking); }
    void lossFound(std::uint64_t sampleIndex) override { foundAt_.store(sampleIndex + 1); }
    void drain() override {
        checking_.store(false);
        losses_.close();
        pieces_.close();
        samples_.close();
    }

    // The consumer's side. Samples are whole frames in channel order, each piece's frames in
    // turn; samples().overflowItems() counts those the tap dropped because the consumer had not
    // made room.
    SpscRing<Piece>& pieces() { return pieces_; }
    SpscRing<std::int32_t>& samples() { return samples_; }
    SpscRing<LossEvent>& losses() { return losses_; }
    // The pipeline's word that a loss may yet be said of frames already given (Sink::checking).
    bool checkingLosses() const { return checking_.load(); }
    // The sample before which the latest break in the frames was found (Sink::lossFound), or
    // none yet.
    std::optional<std::uint64_t> lastLossFound() const {
        const std::uint64_t at = foundAt_.load();
        return at == 0 ? std::nullopt : std::optional<std::uint64_t>(at - 1);
    }

private:
    unsigned channels_;
    SpscRing<std::int32_t> samples_;
    SpscRing<Piece> pieces_;
    SpscRing<LossEvent> losses_;
    std::atomic<bool> checking_{false};
    std::atomic<std::uint64_t> foundAt_{0}; // the latest break's sample + 1; 0: none
};

} // namespace pipeline
