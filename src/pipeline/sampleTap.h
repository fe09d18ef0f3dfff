// A sink for a consumer on another thread (a live view): it copies the decoded frames and the
// losses into lock-free rings of its own and returns at once. When its consumer falls behind,
// a block that does not fit is dropped whole and counted, so the pipeline (and the recording
// beside it) never waits for the view. The consumer reads frames(), losses() and, once
// frames().closed(), knows the stream has ended.
#pragma once

#include "pipeline/pipeline.h"
#include "pipeline/spscRing.h"

#include <cstdint>

namespace pipeline {

class SampleTap : public Sink {
public:
    // Room for at least `frameCapacity` frames of `channels` samples, and `lossCapacity` losses.
    SampleTap(unsigned channels, std::size_t frameCapacity, std::size_t lossCapacity = 256)
        : samples_(std::size_t{channels} * frameCapacity), losses_(lossCapacity) {}

    Flow frames(std::uint64_t firstFrame, std::span<const std::int32_t> samples) override {
        (void)firstFrame;
        if (!samples.empty()) {
            samples_.tryPush(samples.data(), samples.size());
        }
        return Flow::Continue;
    }
    void loss(const LossEvent& event) override { losses_.tryPush(&event, 1); }
    void drain() override {
        losses_.close();
        samples_.close();
    }

    // The consumer's side. Samples are whole frames in channel order; samples().overflowItems()
    // counts those the tap dropped because the consumer had not made room.
    SpscRing<std::int32_t>& samples() { return samples_; }
    SpscRing<LossEvent>& losses() { return losses_; }

private:
    SpscRing<std::int32_t> samples_;
    SpscRing<LossEvent> losses_;
};

} // namespace pipeline
