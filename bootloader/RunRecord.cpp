#include "bootloader/RunRecord.h"

#include "bootloader/FailureText.h"
#include "bootloader/core/UpdateProtocol.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace
{
    const char* const writerName = "Run record";
    const char* const fileNamePattern = "run-*.txt";
    const char* const unopenedSuffix = "-unopened";
    const char* const endKind = "end";
    const char* const sequenceKind = "sequence";
    const char* const folderName = "quelbrin";
    const char* const notRegularReason = "it is not a regular file (a pipe or a device)";
#if defined(_WIN32)
    const char* const windowsFolder = "Quelbrin\\logs";
#endif

    // Wide enough for a run of almost three hours to keep its column.
    constexpr int timeColumnWidth = 7;
    constexpr int newFileMode = 0644;
    // As the kernel gives up on a path (ELOOP), after this many links in a row.
    constexpr int mostLinksFollowed = 40;
    // Enough of a record's beginning to hold its sequence line.
    constexpr size_t headBytes = 64;

    /** A file written with the system's own calls: nothing of it is buffered in the process,
        so an exit never waits to flush it, and a line written is the system's at once. */
    class RecordFile final
    {
    public:
        RecordFile() = default;
        ~RecordFile() { close(); }

        /** Opens an existing regular file without changing it (truncate false), or makes or
            empties one; never waits on a pipe or a device. Empty when it is open, else why not. */
        juce::String open (const juce::File& file, bool truncate)
        {
            close();
#if defined(_WIN32)
            const int flags = _O_WRONLY | _O_BINARY | _O_NOINHERIT | (truncate ? _O_CREAT | _O_TRUNC : 0);
            descriptor = _wopen (file.getFullPathName().toWideCharPointer(), flags, _S_IREAD | _S_IWRITE);
#else
            // Not blocking: a pipe nobody reads would hold the open for ever.
            const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (truncate ? O_CREAT | O_TRUNC : 0);
            descriptor = ::open (file.getFullPathName().toRawUTF8(), flags, newFileMode);
#endif
            if (descriptor < 0)
                return std::strerror (errno);

            if (! isRegular())
            {
                close();
                return notRegularReason;
            }

            return {};
        }

        /** Writes all of text; false when the system took less. */
        bool write (const std::string& text)
        {
            for (size_t done = 0; done < text.size();)
            {
#if defined(_WIN32)
                const auto written = _write (descriptor, text.data() + done, (unsigned int) (text.size() - done));
#else
                const auto written = ::write (descriptor, text.data() + done, text.size() - done);

                if (written < 0 && errno == EINTR)
                    continue;
#endif
                if (written <= 0)
                    return false;

                done += (size_t) written;
            }

            return true;
        }

        bool isOpen() const noexcept { return descriptor >= 0; }

        void close()
        {
            if (descriptor < 0)
                return;

#if defined(_WIN32)
            _close (descriptor);
#else
            ::close (descriptor);
#endif
            descriptor = -1;
        }

    private:
        bool isRegular() const
        {
#if defined(_WIN32)
            struct _stat64 status {};
            return _fstat64 (descriptor, &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFREG;
#else
            struct stat status {};
            return fstat (descriptor, &status) == 0 && S_ISREG (status.st_mode);
#endif
        }

        int descriptor = -1;

        JUCE_DECLARE_NON_COPYABLE (RecordFile)
    };

    /** The first bytes of a regular file, read without waiting on a pipe or a device that
        bears a record's name; empty when it cannot be read. */
    std::string headOf (const juce::File& file)
    {
#if defined(_WIN32)
        const int descriptor = _wopen (file.getFullPathName().toWideCharPointer(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
        const int descriptor = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#endif
        if (descriptor < 0)
            return {};

        char bytes[headBytes];
#if defined(_WIN32)
        struct _stat64 status {};
        const auto regular = _fstat64 (descriptor, &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFREG;
        const auto read = regular ? _read (descriptor, bytes, (unsigned int) sizeof (bytes)) : -1;
        _close (descriptor);
#else
        struct stat status {};
        const auto regular = fstat (descriptor, &status) == 0 && S_ISREG (status.st_mode);
        const auto read = regular ? ::read (descriptor, bytes, sizeof (bytes)) : -1;
        ::close (descriptor);
#endif
        return read > 0 ? std::string (bytes, (size_t) read) : std::string();
    }

    /** A record's place in its folder's run order, from its first line: 0 for one that has
        none (written by an older version, or not by this application). */
    uint64_t sequenceOf (const juce::File& record)
    {
        const auto head = headOf (record);
        auto words = juce::StringArray::fromTokens (juce::String (head.substr (0, head.find ('\n'))), false);
        words.removeEmptyStrings();

        if (words.size() != 3 || words[1] != sequenceKind || ! words[2].containsOnly ("0123456789"))
            return 0;

        return (uint64_t) words[2].getLargeIntValue();
    }

    const char* commandName (uint8_t code) noexcept
    {
        switch (static_cast<BootCommand> (code))
        {
            case BootCommand::identify: return "identify";
            case BootCommand::erase: return "erase";
            case BootCommand::writeRecords: return "program";
            case BootCommand::readChecksum: return "checksum";
            case BootCommand::startApplication: return "start";
        }

        return "unknown";
    }

    const char* commandName (BootCommand command) noexcept { return commandName (static_cast<uint8_t> (command)); }

    juce::String hex4 (uint16_t value) { return "0x" + juce::String::toHexString ((int) value).paddedLeft ('0', 4).toUpperCase(); }

    juce::String figureOf (std::optional<uint16_t> figure) { return figure ? hex4 (*figure) : juce::String ("none"); }

    juce::String pairOf (const RunEvent& event) { return juce::String (event.model) + "." + juce::String (event.variant); }

    /** Why an existing file is not to be written, before trying: empty when nothing says so. */
    juce::String whyNotToWrite (const juce::File& file)
    {
#if defined(_WIN32)
        return file.hasWriteAccess() ? juce::String() : "it is read-only";
#else
        struct stat status {};

        if (stat (file.getFullPathName().toRawUTF8(), &status) != 0)
            return std::strerror (errno);

        if (! S_ISREG (status.st_mode))
            return notRegularReason;

        // Its permissions forbid writing: refused even to a user who may override them.
        if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
            return "it is read-only";

        return {};
#endif
    }

    enum class Search : uint8_t
    {
        going,
        unitOpened,
        noUnitOpened
    };
}

//==============================================================================
struct RunRecord::Shared
{
    Shared (RecordPlace placeToUse, juce::Time started)
        : place (std::move (placeToUse)),
          startedAt (started),
          processId ((int) getpid())
    {
    }

    /** The run's file: the one chosen, or in the folder by the search's outcome. */
    juce::File file() const
    {
        if (place.file != juce::File())
            return place.file;

        return place.folder.getChildFile (fileNameFor (startedAt, processId, search.load() == Search::unitOpened));
    }

    /** Whether the writer may make its file: a chosen one at once, one in a folder once its name is known. */
    bool mayOpen() const { return place.file != juce::File() || closing || search.load() != Search::going; }

    /** Makes the file (its folder too, and room in it); false when it cannot be. The writer's. */
    bool open (RecordFile& recordFile) const
    {
        if (place.beforeWrite != nullptr && ! place.beforeWrite())
            return false;

        if (place.file != juce::File())
            return recordFile.open (file(), true).isEmpty();

        if (! place.folder.createDirectory())
            return false;

        const auto sequence = makeRoom (search.load() == Search::unitOpened);

        if (recordFile.open (file(), true).isNotEmpty())
            return false;

        // First, so that the next run's pruning finds this record's place at once.
        Entry entry;
        entry.text = juce::String (sequenceKind).toStdString() + " " + std::to_string (sequence);
        return recordFile.write (format (entry));
    }

    /** Removes the oldest records of the new record's kind, leaving room for it; returns the
        new record's sequence number.

        The oldest by the order the runs were made in, which each record in the folder keeps
        in its first line: the names sort by the clock's time, and a clock that was set back
        would have a new record taken for the oldest. Records with no number (from an older
        version) are older than any numbered one, and among themselves go by their names.
        Runs that never opened a unit never make room for one in the records of runs that did. */
    uint64_t makeRoom (bool unitOpened) const
    {
        struct Known
        {
            juce::File file;
            uint64_t sequence;
        };

        std::vector<Known> ofThisKind;
        uint64_t newest = 0;

        for (const auto& record : place.folder.findChildFiles (juce::File::findFiles, false, fileNamePattern))
        {
            const auto sequence = sequenceOf (record);
            newest = std::max (newest, sequence);

            if (record.getFileNameWithoutExtension().endsWith (unopenedSuffix) != unitOpened)
                ofThisKind.push_back ({ record, sequence });
        }

        std::sort (ofThisKind.begin(), ofThisKind.end(), [] (const Known& a, const Known& b) {
            return a.sequence != b.sequence ? a.sequence < b.sequence : a.file.getFileName() < b.file.getFileName();
        });

        const auto kept = (size_t) (unitOpened ? runsKept : unopenedRunsKept);

        for (size_t i = 0; i + (kept - 1) < ofThisKind.size(); ++i)
            ofThisKind[i].file.deleteFile();

        return newest + 1;
    }

    /** Writes the entries' lines: false when the file took less. The writer's. */
    bool write (RecordFile& recordFile, const std::vector<Entry>& entries) const
    {
        if (place.beforeWrite != nullptr && ! place.beforeWrite())
            return false;

        std::string text;

        for (const auto& entry : entries)
            text += format (entry);

        // Straight to the system: a crash of the application keeps what happened until then.
        return recordFile.write (text);
    }

    const RecordPlace place;
    const juce::Time startedAt;
    const int processId;
    std::atomic<Search> search { Search::going };
    std::atomic<bool> failed { false };

    std::mutex lock;
    std::condition_variable wake;   // the writer's: lines, the search's end, or the record's
    std::condition_variable ended;  // the record's: the writer has opened its file, or is done
    std::vector<Entry> pending;     // taken lines waiting for the writer, as is all below, under lock
    bool urgent = false;            // an ending waits: write it now
    bool writerIdle = false;        // the writer waits to be woken, not for its next batch
    bool closing = false;           // the record has gone: write what is left, then end
    bool opened = false;            // the writer has made (or opened) the file
    bool done = false;              // the writer has ended
};

//==============================================================================
RecordPlace RecordPlace::userStateFolder()
{
    RecordPlace place;
    // One file of the user's choosing instead, as the command line's --log gives it: for
    // support, and for the pictures of the screens, which must name the same file each time.
    const auto chosenFile = juce::SystemStats::getEnvironmentVariable (chosenFileVariable, {});

    if (juce::File::isAbsolutePath (chosenFile))
    {
        place.file = juce::File (chosenFile);
        return place;
    }

#if defined(_WIN32)
    place.folder = juce::File::getSpecialLocation (juce::File::windowsLocalAppData).getChildFile (windowsFolder);
#else
    // Only an absolute path counts there, as the XDG base directories have it.
    const auto stateHome = juce::SystemStats::getEnvironmentVariable ("XDG_STATE_HOME", {});
    const auto base = juce::File::isAbsolutePath (stateHome) ? juce::File (stateHome)
                                                             : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/state");
    place.folder = base.getChildFile (folderName);
#endif
    return place;
}

//==============================================================================
RunRecord::RunRecord (RecordPlace placeToUse, std::function<uint32_t()> nowMs)
    : clock (std::move (nowMs)),
      startMs (clock())
{
    if (placeToUse.file == juce::File() && placeToUse.folder == juce::File())
        return;

    const auto now = juce::Time::getCurrentTime();
    shared = std::make_shared<Shared> (std::move (placeToUse), now);
    add ("version", "Quelbrin " QUELBRIN_VERSION_STRING);
    add ("system", juce::SystemStats::getOperatingSystemName());
    add ("started", now.toISO8601 (true));

    // Detached: the writer holds its share, so a file that blocks keeps only the writer.
    std::thread (writeUntilClosed, shared).detach();
}

RunRecord::~RunRecord()
{
    if (shared == nullptr)
        return;

    std::unique_lock<std::mutex> lock (shared->lock);
    shared->closing = true;
    shared->wake.notify_one();
    shared->ended.wait_for (lock, std::chrono::milliseconds (teardownWaitMs), [this] { return shared->done; });
}

juce::String RunRecord::fileNameFor (juce::Time startedAt, int processId, bool unitOpened)
{
    // Universal time, so that the names sort by time across a change of the clocks; the
    // milliseconds keep two runs of one process in one second apart.
    const auto seconds = (std::time_t) (startedAt.toMilliseconds() / 1000);
    std::tm utc {};
#if defined(_WIN32)
    utc = *std::gmtime (&seconds);   // the Windows runtime keeps it per thread
#else
    gmtime_r (&seconds, &utc);
#endif
    char name[80];
    std::snprintf (name, sizeof (name), "run-%04d-%02d-%02dT%02d-%02d-%02d.%03dZ-%d%s.txt", utc.tm_year + 1900, utc.tm_mon + 1,
                   utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, (int) (startedAt.toMilliseconds() % 1000), processId,
                   unitOpened ? "" : unopenedSuffix);
    return name;
}

juce::File RunRecord::getFile() const
{
    return shared == nullptr || shared->failed ? juce::File() : shared->file();
}

juce::File RunRecord::getFileOnceOpen (int waitMs) const
{
    if (shared == nullptr)
        return {};

    std::unique_lock<std::mutex> lock (shared->lock);
    shared->ended.wait_for (lock, std::chrono::milliseconds (waitMs), [this] { return shared->opened || shared->failed || shared->done; });
    return shared->opened && ! shared->failed ? shared->file() : juce::File();
}

juce::String RunRecord::whyNotWritable (const juce::File& chosen)
{
    // Followed as the open will follow it: a link that leads nowhere yet makes its target.
    auto file = chosen;

    for (int links = 0; file.isSymbolicLink(); ++links)
    {
        if (links == mostLinksFollowed)
            return "it is a link that leads to links for ever";

        file = file.getLinkedTarget();
    }

    if (file.isDirectory())
        return "it is a folder";

    if (file.exists())
    {
        if (const auto why = whyNotToWrite (file); why.isNotEmpty())
            return why;

        RecordFile probe;
        return probe.open (file, false);
    }

    const auto folder = file.getParentDirectory();

    if (! folder.exists())
        return (file != chosen ? "it is a link to " + file.getFullPathName() + ", and its" : juce::String ("its")) + " folder "
               + folder.getFullPathName() + " does not exist";

    if (! folder.isDirectory())
        return folder.getFullPathName() + " is not a folder";

    if (! folder.hasWriteAccess())
        return "no file can be made in " + folder.getFullPathName();

    return {};
}

//==============================================================================
void RunRecord::searchEnded (bool unitOpened)
{
    if (shared == nullptr)
        return;

    auto going = Search::going;

    if (! shared->search.compare_exchange_strong (going, unitOpened ? Search::unitOpened : Search::noUnitOpened))
        return;

    const std::lock_guard<std::mutex> lock (shared->lock);
    shared->wake.notify_one();
}

void RunRecord::noteInhibitor (const juce::String& state)
{
    add ("inhibitor", state);
}

void RunRecord::hear (const RunEvent& event)
{
    using Kind = RunEvent::Kind;
    const auto checked = [&event] {
        switch (event.check)
        {
            case UpdateCheck::verified: return "verified";
            case UpdateCheck::unverified: return "not verified: the unit did not answer the check";
            case UpdateCheck::enciphered: return "not verified: no figure for what the unit stores";
        }

        return "?";
    };
    const auto& exchange = event.exchange;
    const auto command = static_cast<BootCommand> (exchange.code);

    switch (event.kind)
    {
        case Kind::status: add ("status", event.line); break;
        case Kind::identified:
            add ("model", pairOf (event) + " (" + UpdateProtocol::modelName (event.model, event.variant) + "), which this version updates"
                              + (event.version.isNotEmpty() ? " with firmware " + event.version : juce::String()));
            break;

        case Kind::stalled: add ("stalled", "a request went unanswered after all its attempts; listening on"); break;
        case Kind::resumed: add ("resumed", "a late answer came"); break;
        case Kind::progress: break;   // the requests say as much

        case Kind::requestWritten:
            if (exchange.heldBack)
                takeExchange (Entry::Form::heldBack, exchange.code, exchange.attempt, exchange.attempts, exchange.number, true);
            else
                requestWritten (command, exchange.attempt, exchange.attempts, (uint16_t) exchange.number, ! exchange.flag);
            break;
        case Kind::answerReceived: answerReceived (exchange.code, (uint16_t) exchange.number, exchange.flag); break;
        case Kind::timedOut: timedOut (command, exchange.attempt, exchange.attempts, (uint16_t) exchange.number, exchange.flag); break;
        case Kind::barrierSent: barrierSent (command, exchange.attempt, exchange.held); break;
        case Kind::checksumCompared: checksumCompared (event.comparison); break;
        case Kind::note: add (event.label, event.line); break;

        case Kind::verificationFailed: add (endKind, "verification failed: the unit was not started"); break;
        case Kind::finished: add (endKind, juce::String ("up to date, started; ") + checked()); break;
        case Kind::startNotWritten: add (endKind, juce::String ("the start request could not be written; ") + checked()); break;
        case Kind::imageRefused: add (endKind, "the image cannot be sent, so nothing was erased: " + event.line); break;
        case Kind::modelAnswered: add (endKind, "the unit answered model " + pairOf (event)); break;

        case Kind::connectionFailed:
            if (event.failure.reason == ConnectionFailure::Reason::unsupportedModel)
                add (endKind, "the unit answered model " + juce::String (event.failure.model) + "." + juce::String (event.failure.variant)
                                  + ", which this version cannot update");
            else
                add (endKind, describeFailure (event.failure));
            break;

        case Kind::stopped:
            if (! event.stoppedByUser)
                add (endKind, "closed before the run ended");
            else if (event.flashTouched)
                add (endKind, "stopped by the user after the erase: the unit stays in update mode, to be updated again");
            else
                add (endKind, "stopped by the user before the erase: nothing was written to the unit");
            break;

        case Kind::unitGone:
            add (endKind, event.flashTouched ? "the unit was disconnected after the erase: it stays in update mode, to be updated again once plugged in"
                                             : "the unit was disconnected before the erase: nothing was written to it");
            break;
    }
}

void RunRecord::requestWritten (BootCommand command, int attempt, int attempts, uint16_t size, bool written)
{
    takeExchange (Entry::Form::request, static_cast<uint8_t> (command), attempt, attempts, size, ! written);
}

void RunRecord::answerReceived (uint8_t code, uint16_t size, bool taken)
{
    takeExchange (Entry::Form::answer, code, 0, 0, size, taken);
}

void RunRecord::timedOut (BootCommand command, int attempt, int attempts, uint16_t timeoutMs, bool givenUp)
{
    takeExchange (Entry::Form::timeout, static_cast<uint8_t> (command), attempt, attempts, timeoutMs, givenUp);
}

void RunRecord::takeExchange (Entry::Form form, uint8_t code, int attempt, int attempts, unsigned number, bool flag)
{
    Entry entry;
    entry.form = form;
    entry.code = code;
    entry.attempt = attempt;
    entry.attempts = attempts;
    entry.number = number;
    entry.flag = flag;
    take (std::move (entry));
}

void RunRecord::barrierSent (BootCommand repeated, int writes, BootCommand held)
{
    char text[128];
    std::snprintf (text, sizeof (text), "%s went out %d times: identify first, %s waits behind it", commandName (repeated), writes,
                   commandName (held));
    add ("barrier", text);
}

void RunRecord::noteDeviceFigures (std::optional<uint16_t> ostrel, std::optional<uint16_t> tarvik, const juce::String& origin)
{
    add ("figures", "device CRC of the ostrel image " + figureOf (ostrel) + ", of the tarvik image " + figureOf (tarvik) + ", from " + origin);
}

void RunRecord::checksumCompared (const RunEvent::Comparison& comparison)
{
    const auto meaning = comparison.verdict == Verdict::matches  ? ": match"
                         : comparison.verdict == Verdict::differs ? ": no match"
                                                                  : ": neither the image's nor a device figure (none given): no proof either way";

    add ("checksum", "image " + hex4 (comparison.imageCrc) + ", device " + figureOf (comparison.deviceCrc) + ", answered " + hex4 (comparison.crc) + meaning);
}

//==============================================================================
void RunRecord::add (const char* kind, const juce::String& text)
{
    add (kind, text.toRawUTF8());
}

void RunRecord::add (const char* kind, const char* text)
{
    Entry entry;
    entry.text.append (kind).append (" ").append (text);
    // The ending is written at once: it is what a record is read for.
    take (std::move (entry), std::strcmp (kind, endKind) == 0);
}

void RunRecord::take (Entry entry, bool urgent)
{
    if (shared == nullptr || shared->failed)
        return;

    // The time is the moment it happened; the words come on the writer's thread.
    entry.ms = clock() - startMs;
    const std::lock_guard<std::mutex> lock (shared->lock);
    shared->pending.push_back (std::move (entry));
    shared->urgent = shared->urgent || urgent;

    // Only a writer that found nothing to write sleeps until it is woken, unless the line is urgent.
    if (shared->writerIdle || urgent)
        shared->wake.notify_one();
}

std::string RunRecord::format (const Entry& entry)
{
    char line[160];
    auto length = std::snprintf (line, sizeof (line), "%*u ", timeColumnWidth, (unsigned) entry.ms);
    const auto room = sizeof (line) - (size_t) length;
    const auto* command = commandName (entry.code);

    switch (entry.form)
    {
        case Entry::Form::text:
            return std::string (line, (size_t) length).append (entry.text).append ("\n");

        case Entry::Form::request:
            std::snprintf (line + length, room, "request %s attempt %d/%d, %u bytes%s\n", command, entry.attempt, entry.attempts,
                           entry.number, entry.flag ? ", the write failed" : "");
            break;

        case Entry::Form::answer:
            std::snprintf (line + length, room, "answer %s (code %u), %u bytes%s\n", command, (unsigned) entry.code, entry.number,
                           entry.flag ? "" : ", answers no request in flight: ignored");
            break;

        case Entry::Form::heldBack:
            std::snprintf (line + length, room, "request %s attempt %d/%d, %u bytes, held back by the bus until the write gave up: the unit is busy, not an attempt\n",
                           command, entry.attempt, entry.attempts, entry.number);
            break;

        case Entry::Form::timeout:
            std::snprintf (line + length, room, "timeout %s attempt %d/%d unanswered after %u ms%s\n", command, entry.attempt,
                           entry.attempts, entry.number, entry.flag ? ", the last" : ", sent again");
            break;
    }

    return line;
}

void RunRecord::writeUntilClosed (std::shared_ptr<Shared> shared)
{
    juce::Thread::setCurrentThreadName (writerName);
    auto& record = *shared;
    RecordFile file;
    std::vector<Entry> lines;
    std::unique_lock<std::mutex> lock (record.lock);

    for (;;)
    {
        if (! file.isOpen() && ! record.failed && record.mayOpen())
        {
            lock.unlock();
            const auto opened = record.open (file);
            lock.lock();
            record.failed = ! opened;
            record.opened = opened;
            record.ended.notify_all();
        }

        // Until the file is open the lines wait; once it has failed they go nowhere.
        const auto writes = file.isOpen() || record.failed;

        if (writes && ! record.pending.empty())
        {
            lines.swap (record.pending);
            record.urgent = false;
            lock.unlock();

            if (! record.failed && ! record.write (file, lines))
                record.failed = true;

            lines.clear();
            lock.lock();
            record.wake.wait_for (lock, record.place.batchInterval, [&record] { return record.closing || record.urgent; });
            continue;
        }

        if (record.closing)
            break;

        record.writerIdle = true;
        // Lines that cannot be written yet wake nothing: the search's end or the record's does.
        record.wake.wait (lock, [&record, writes] { return record.closing || (writes ? ! record.pending.empty() : record.mayOpen()); });
        record.writerIdle = false;
    }

    lock.unlock();
    file.close();
    lock.lock();
    record.done = true;
    record.ended.notify_all();
}

