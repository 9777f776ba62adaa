// The complete-answer rule of the Micrex frames, in the shape the transport's receive asks for.
#pragma once

#include "driver/micrex_frame.h"
#include "driver/plc_transport.h"

class MicrexAnswerRule final : public AnswerLengthRule {
public:
    // `request` is the frame that was sent; the answer it calls for decides the length.
    explicit MicrexAnswerRule(std::span<const BYTE> request) : expected_(micrex::ExpectedAnswerSize(request)) {}

    std::size_t BytesMissing(std::span<const BYTE> received) const override {
        return micrex::AnswerBytesMissing(received, expected_);
    }
    std::size_t ExpectedSize() const { return expected_; }

private:
    std::size_t expected_;
};
