#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace simunit
{
    /** The unit's receive side: takes the bytes of output reports one at a time and
        reports each frame that ends. Bytes outside a frame are ignored; an unescaped SOH
        inside a frame starts it over, as the bootloader firmware does.
    */
    class FrameAssembler final
    {
    public:
        enum class Outcome
        {
            none,       // byte taken, no frame ended
            frame,      // a frame ended with a matching CRC: payload() holds it
            badCrc,     // a frame ended with a CRC that does not match
            tooShort,   // a frame ended with fewer than three body bytes
            overflow    // the body outgrew the receive buffer; the frame is dropped
        };

        /** Room for the unescaped body (payload and CRC), as in the unit's firmware. */
        static constexpr size_t maxBody = 1024;

        /** Takes one received byte. */
        Outcome take (uint8_t byte);

        /** Code and data of the frame that ended last with Outcome::frame (CRC removed). */
        const std::vector<uint8_t>& payload() const { return lastPayload; }

        /** True between a frame's SOH and its end. */
        bool inFrame() const { return phase != Phase::waitingForStart; }

        /** Forgets any partial frame. */
        void reset();

    private:
        Outcome finishFrame();

        enum class Phase
        {
            waitingForStart,
            body,
            escaped
        };

        Phase phase = Phase::waitingForStart;
        std::vector<uint8_t> body;
        std::vector<uint8_t> lastPayload;
    };
}
