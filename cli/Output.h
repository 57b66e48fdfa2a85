#pragma once

#include <memory>
#include <string>

/** Where the command line's words go: JSON events on standard output, or a progress bar
    and plain lines on standard error.

    A reader that goes away (`--json | head -1`, a script that stopped reading, an SSH
    connection that dropped) stops nothing: once a write to a stream fails because nobody
    reads it (EPIPE), what would go there is dropped from then on, and the run goes on to its
    own end. Copies share what they have learnt of the streams. */
struct Output
{
    Output();

    bool json = false;
    bool quiet = false;
    bool terminal = false;   // standard error is a terminal: a bar may be drawn there

    /** One event: a JSON line on standard output with --json, nothing otherwise. */
    void event (const std::string& jsonLine) const;
    /** A line a person must see whatever the options (an error, an unverified update). */
    void warn (const std::string& line) const;
    /** A line for a person at a terminal. */
    void tell (const std::string& line) const;

    /** True once the reader of standard output or of standard error has gone: what was
        to be printed there since has been dropped. Any thread. */
    bool readerGone() const noexcept;

    /** Has readerGone() say so also of a stream nothing was written to since its reader went
        (a pipe whose reader closed it): asks the system, without writing. Any thread. */
    void lookForGoneReaders() const;

    /** The streams whose reader has gone, in words for the record ("standard output",
        "standard error", or both joined by "and"); empty while both are read. Any thread. */
    std::string goneReaders() const;

    /** Has a write to a pipe nobody reads fail with EPIPE, rather than end the process
        (SIGPIPE's default): called first thing in main, before anything is printed. */
    static void ignoreClosedPipes();

private:
    struct Streams;

    std::shared_ptr<Streams> streams;
};
