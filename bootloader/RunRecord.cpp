#include "bootloader/RunRecord.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace
{
    const char* const writerName = "Run record";
    const char* const fileNamePattern = "run-*.txt";
    const char* const folderName = "quelbrin";
#if defined(_WIN32)
    const char* const windowsFolder = "Quelbrin\\logs";
#endif

    // The writer ends only once it has written every line it was given.
    constexpr int waitForWriter = -1;
    // While lines come, the writer takes them this often: the worker never wakes it, which
    // would cost it a system call per line, and a crash loses at most this much of the run.
    constexpr int batchIntervalMs = 50;
    // Wide enough for a run of almost three hours to keep its column.
    constexpr int timeColumnWidth = 7;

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

    juce::String pairOf (const UpdateProtocol::Event& event) { return juce::String (event.model) + "." + juce::String (event.variant); }

    std::FILE* openForWriting (const juce::File& file)
    {
#if defined(_WIN32)
        return _wfopen (file.getFullPathName().toWideCharPointer(), L"wb");
#else
        return std::fopen (file.getFullPathName().toRawUTF8(), "wb");
#endif
    }

    juce::File fileFor (const RecordPlace& place)
    {
        if (place.file != juce::File())
            return place.file;

        if (place.folder == juce::File())
            return {};

        return place.folder.getChildFile (RunRecord::fileNameFor (juce::Time::getCurrentTime(), (int) getpid()));
    }
}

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
    : juce::Thread (writerName),
      place (std::move (placeToUse)),
      clock (std::move (nowMs)),
      enabled (place.file != juce::File() || place.folder != juce::File()),
      startMs (clock()),
      file (fileFor (place))
{
    if (! enabled)
        return;

    add ("version", "Quelbrin " QUELBRIN_VERSION_STRING);
    add ("system", juce::SystemStats::getOperatingSystemName());
    add ("started", juce::Time::getCurrentTime().toISO8601 (true));
    startThread();
}

RunRecord::~RunRecord()
{
    if (enabled)
        stopThread (waitForWriter);
}

juce::String RunRecord::fileNameFor (juce::Time startedAt, int processId)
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
    char name[64];
    std::snprintf (name, sizeof (name), "run-%04d-%02d-%02dT%02d-%02d-%02d.%03dZ-%d.txt", utc.tm_year + 1900, utc.tm_mon + 1,
                   utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, (int) (startedAt.toMilliseconds() % 1000), processId);
    return name;
}

juce::File RunRecord::getFile() const
{
    return failed ? juce::File() : file;
}

//==============================================================================
void RunRecord::unitChosen (const std::string& path)
{
    add ("unit", path.c_str());
}

void RunRecord::note (const juce::String& kind, const juce::String& text)
{
    add (kind.toRawUTF8(), text);
}

void RunRecord::noteInhibitor (const juce::String& state)
{
    add ("inhibitor", state);
}

void RunRecord::event (const UpdateProtocol::Event& event)
{
    using Kind = UpdateProtocol::Event::Kind;
    const auto checked = [&event] {
        switch (event.check)
        {
            case UpdateCheck::verified: return "verified";
            case UpdateCheck::unverified: return "not verified: the unit did not answer the check";
            case UpdateCheck::enciphered: return "not verified: no figure for what the unit stores";
        }

        return "?";
    };

    switch (event.kind)
    {
        case Kind::status: add ("status", event.line); break;
        case Kind::identified: add ("model", pairOf (event) + ", which this version updates"); break;
        case Kind::unsupportedModel: add ("end", "the unit answered model " + pairOf (event) + ", which this version cannot update"); break;
        case Kind::stalled: add ("stalled", "a request went unanswered after all its attempts; listening on"); break;
        case Kind::resumed: add ("resumed", "a late answer came"); break;
        case Kind::verificationFailed: add ("end", "verification failed: the unit was not started"); break;
        case Kind::finished: add ("end", juce::String ("up to date, started; ") + checked()); break;
        case Kind::startNotWritten: add ("end", juce::String ("the start request could not be written; ") + checked()); break;
        case Kind::progress: break;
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

void RunRecord::checksumCompared (uint16_t imageCrc, std::optional<uint16_t> deviceCrc, bool answered, uint16_t crc,
                                  UpdateProtocol::Verdict verdict)
{
    using Verdict = UpdateProtocol::Verdict;
    const auto meaning = verdict == Verdict::matches  ? ": match"
                         : verdict == Verdict::differs ? ": no match"
                                                       : ": neither the image's nor a device figure (none given): no proof either way";

    add ("checksum", "image " + hex4 (imageCrc) + ", device " + (deviceCrc ? hex4 (*deviceCrc) : juce::String ("none")) + ", answered "
                         + (answered ? hex4 (crc) : juce::String ("none")) + meaning);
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
    take (std::move (entry));
}

void RunRecord::take (Entry entry)
{
    if (! enabled || failed)
        return;

    // The time is the moment it happened; the words come on the writer's thread.
    entry.ms = clock() - startMs;

    {
        const std::lock_guard<std::mutex> lock (pendingLock);
        pending.push_back (std::move (entry));
    }

    // Only a writer that found nothing to write sleeps until it is woken.
    if (writerIdle.exchange (false))
        notify();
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

        case Entry::Form::timeout:
            std::snprintf (line + length, room, "timeout %s attempt %d/%d unanswered after %u ms%s\n", command, entry.attempt,
                           entry.attempts, entry.number, entry.flag ? ", the last" : ", sent again");
            break;
    }

    return line;
}

void RunRecord::run()
{
    const bool opened = open();

    if (! opened)
        failed = true;

    std::vector<Entry> lines;

    for (;;)
    {
        {
            const std::lock_guard<std::mutex> lock (pendingLock);
            lines.swap (pending);
        }

        if (! lines.empty())
        {
            if (! failed && ! write (lines))
                failed = true;

            lines.clear();

            if (! threadShouldExit())
                wait (batchIntervalMs);

            continue;
        }

        if (threadShouldExit())
            break;

        // Idle first, then a last look: a line taken in between is either seen here or wakes the wait.
        writerIdle = true;

        {
            const std::lock_guard<std::mutex> lock (pendingLock);

            if (! pending.empty())
            {
                writerIdle = false;
                continue;
            }
        }

        wait (-1);
        writerIdle = false;
    }

    if (stream != nullptr)
        std::fclose (stream);

    stream = nullptr;
}

bool RunRecord::open()
{
    if (place.file == juce::File())
    {
        if (! place.folder.createDirectory())
            return false;

        removeOldRecords();
    }

    stream = openForWriting (file);
    return stream != nullptr;
}

void RunRecord::removeOldRecords() const
{
    // The names sort by time: the oldest go, leaving room for this run's.
    auto records = place.folder.findChildFiles (juce::File::findFiles, false, fileNamePattern);
    std::sort (records.begin(), records.end(), [] (const juce::File& a, const juce::File& b) { return a.getFileName() < b.getFileName(); });

    for (int i = 0; i < records.size() - (runsKept - 1); ++i)
        records.getReference (i).deleteFile();
}

bool RunRecord::write (const std::vector<Entry>& entries)
{
    for (const auto& entry : entries)
        if (std::fputs (format (entry).c_str(), stream) < 0)
            return false;

    // To the system at once: a crash of the application keeps what happened until then.
    return std::fflush (stream) == 0;
}
