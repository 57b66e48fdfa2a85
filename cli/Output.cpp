#include "cli/Output.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#if defined(_WIN32)
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace
{
    constexpr int standardOutput = 1;
    constexpr int standardError = 2;
    const char* const prefix = "quelbrin-cli: ";

    /** One of the process's streams, as far as this output has written to it. */
    struct Stream
    {
        explicit Stream (int descriptorToUse) : descriptor (descriptorToUse) {}

        /** Writes all of text, unless the reader has gone: then drops it, and all after it. */
        void write (const std::string& text)
        {
            for (size_t done = 0; done < text.size() && ! gone;)
            {
#if defined(_WIN32)
                const auto written = _write (descriptor, text.data() + done, (unsigned int) (text.size() - done));
#else
                const auto written = ::write (descriptor, text.data() + done, text.size() - done);
#endif
                if (written < 0 && errno == EINTR)
                    continue;

                if (written < 0 && errno == EPIPE)
                    gone = true;

                // Any other failure (a full disk, say) loses this line only.
                if (written <= 0)
                    return;

                done += (size_t) written;
            }
        }

        /** Marks the stream gone when the system says a write would find no reader (a pipe
            whose reading end has been closed), before any write has tried. */
        void lookForReader()
        {
#if ! defined(_WIN32)
            pollfd stream { descriptor, POLLOUT, 0 };

            if (! gone && ::poll (&stream, 1, 0) == 1 && (stream.revents & POLLERR) != 0)
                gone = true;
#endif
        }

        const int descriptor;
        std::atomic<bool> gone { false };
    };
}

struct Output::Streams
{
    Stream out { standardOutput };
    Stream error { standardError };
};

//==============================================================================
Output::Output()
    : streams (std::make_shared<Streams>())
{
}

void Output::event (const std::string& jsonLine) const
{
    // One whole line in one write, at once: a reader of the stream acts on each event as it comes.
    if (json)
        streams->out.write (jsonLine + "\n");
}

void Output::warn (const std::string& line) const
{
    streams->error.write (prefix + line + "\n");
}

void Output::tell (const std::string& line) const
{
    if (terminal && ! quiet && ! json)
        streams->error.write (line + "\n");
}

bool Output::readerGone() const noexcept
{
    return streams->out.gone || streams->error.gone;
}

void Output::lookForGoneReaders() const
{
    streams->out.lookForReader();
    streams->error.lookForReader();
}

std::string Output::goneReaders() const
{
    const bool out = streams->out.gone;
    const bool error = streams->error.gone;
    if (out && error)
        return "standard output and standard error";

    return out ? "standard output" : error ? "standard error" : "";
}

void Output::ignoreClosedPipes()
{
#if ! defined(_WIN32)
    std::signal (SIGPIPE, SIG_IGN);
#endif
}
