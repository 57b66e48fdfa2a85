/*
 * Builds the simulated unit's Config from named text settings, fetched through a lookup function
 * that the caller supplies. Each setting goes through `take`, which fetches the text, trims it and
 * hands it to a parser; the parser stores the value and answers whether it could read it. An unset
 * name leaves the field at its default, and a refused value adds a line to the errors while the
 * reading goes on. The small parsers at the top return an empty optional for text they can't read,
 * and the list formats are built from them. Settings are read in the order written, which matters
 * where two of them write the same field.
 */
#include "simulator/SimulatedUnit.h"

#include "simulator/WireFormat.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <optional>

namespace simunit
{
    namespace
    {
        // The same pairs can be given as numbers: "4.1" selects what "ostrel" does.
        constexpr std::array<uint8_t, 2> ostrelModel { 4, 1 };
        constexpr std::array<uint8_t, 2> tarvikModel { 5, 1 };
        constexpr int64_t microsecondsPerMillisecond = 1000;

        std::string lowered (std::string text)
        {
            // tolower is undefined for negative values other than EOF, which a plain char can
            // hold, so the character is passed as unsigned.
            std::transform (text.begin(), text.end(), text.begin(),
                            [] (unsigned char c) { return static_cast<char> (std::tolower (c)); });
            return text;
        }

        std::string trimmed (const std::string& text)
        {
            const auto first = text.find_first_not_of (" \t");

            // Blank text has to leave here: substr throws when its start is npos.
            if (first == std::string::npos)
                return {};

            // For "  4.1 " the first kept character is at 2 and the last at 4, so three characters
            // are taken.
            return text.substr (first, text.find_last_not_of (" \t") - first + 1);
        }

        std::vector<std::string> splitAt (const std::string& text, char separator)
        {
            // There is always at least one part: empty text gives one empty part, and "a,,b" gives
            // three with the middle one empty. Callers rely on this to refuse empty items rather
            // than skip them.
            std::vector<std::string> parts;
            size_t start = 0;

            for (;;)
            {
                const auto end = text.find (separator, start);
                // At the last part `end` is npos, and the huge count that results is cut by substr
                // to what is left of the text.
                parts.push_back (trimmed (text.substr (start, end - start)));

                if (end == std::string::npos)
                    return parts;

                start = end + 1;
            }
        }

        /** Decimal, or hexadecimal after 0x; nothing when out of [low, high] or not a number. */
        std::optional<long> number (const std::string& text, long low, long high)
        {
            // The base is chosen here rather than by strtol's base 0, which would read a leading
            // zero as octal: "010" is 10, and "0x10" is 16. A bare "0x" is too short to count as
            // hexadecimal and is refused below for its leftover "x".
            const auto isHex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');

            // strtol reads nothing from empty text and returns 0 with `end` at the terminator,
            // which would pass for a valid zero.
            if (text.empty())
                return std::nullopt;

            char* end = nullptr;
            const auto value = std::strtol (text.c_str(), &end, isHex ? 16 : 10);

            // The whole text must be used up, so "12ms" and "1.5" are refused rather than read as
            // 12 and 1.
            if (end == nullptr || *end != '\0' || value < low || value > high)
                return std::nullopt;

            return value;
        }

        // The optional keeps "off" apart from "not a flag", so callers must test whether there is
        // a value before they look at it.
        std::optional<bool> flag (const std::string& text)
        {
            const auto value = lowered (text);

            if (value == "1" || value == "true" || value == "yes" || value == "on")
                return true;

            // A setting that is present but empty counts as off and is not an error.
            if (value == "0" || value == "false" || value == "no" || value == "off" || value.empty())
                return false;

            return std::nullopt;
        }

        // Takes a name in either case, or the command's number written as a single digit. Numbers
        // are compared as text, so "03" is refused.
        std::optional<Command> command (const std::string& text)
        {
            const auto name = lowered (text);

            if (name == "identify" || name == "1")
                return Command::identify;
            if (name == "erase" || name == "2")
                return Command::erase;
            if (name == "program" || name == "writerecords" || name == "3")
                return Command::writeRecords;
            if (name == "checksum" || name == "readchecksum" || name == "4")
                return Command::readChecksum;
            if (name == "start" || name == "startapplication" || name == "5")
                return Command::startApplication;

            return std::nullopt;
        }

        /** "A.B" or "A,B", each 0..255. */
        std::optional<std::array<uint8_t, 2>> bytePair (const std::string& text)
        {
            // A dot anywhere decides the separator, so "4.1,2" splits into "4" and "1,2", and the
            // second part is then refused as a number.
            const auto parts = splitAt (text, text.find ('.') != std::string::npos ? '.' : ',');

            if (parts.size() != 2)
                return std::nullopt;

            const auto a = number (parts[0], 0, UINT8_MAX);
            const auto b = number (parts[1], 0, UINT8_MAX);

            if (! a || ! b)
                return std::nullopt;

            // Both numbers were held to 0..255 above, so the casts lose nothing.
            return std::array<uint8_t, 2> { static_cast<uint8_t> (*a), static_cast<uint8_t> (*b) };
        }

        /** "cmd:N[,cmd:N...]" with N in [low, INT_MAX], handing each pair to apply. */
        template <typename Apply>
        bool commandCounts (const std::string& text, Apply&& apply, long low = 0)
        {
            // "erase:2,program:3" calls apply with erase and 2, then with writeRecords and 3.
            // Empty text yields one empty item and so is refused.
            for (const auto& item : splitAt (text, ','))
            {
                const auto parts = splitAt (item, ':');
                // The size is checked before either part is read: an item without a colon has no
                // parts[1].
                const auto which = parts.size() == 2 ? command (parts[0]) : std::nullopt;
                const auto count = parts.size() == 2 ? number (parts[1], low, INT_MAX) : std::nullopt;

                if (! which || ! count)
                    return false;

                // Runs as each item is read, before the later ones are looked at. A caller that
                // needs all or nothing gathers the pairs in a copy first, as QUELBRIN_SIM_UNIT_US
                // does.
                apply (*which, static_cast<int> (*count));
            }

            return true;
        }
    }

    // lookup returns null for a name that is not set, as getenv does, and its text must stay valid
    // until that setting has been parsed. errors is added to, not cleared, and a Config is
    // returned even when there are some: the caller decides whether to go on.
    Config configFromEnvironment (const std::function<const char*(const char*)>& lookup,
                                  std::vector<std::string>& errors)
    {
        Config config;

        const auto take = [&] (const char* name, auto&& parse) {
            const char* raw = lookup (name);

            // Unset is not the same as empty: an unset name is skipped, while an empty text still
            // goes to the parser, which may accept it.
            if (raw == nullptr)
                return;

            const auto value = trimmed (raw);

            if (! parse (value))
                errors.push_back (std::string ("ignoring ") + name + "=" + raw);
        };

        // Parsers that set one field, for the settings that are a plain number or flag.
        const auto wholeNumber = [] (int& field, long highest = INT_MAX) {
            // The parser refers to the Config's own field, which outlives it, but copies
            // `highest`, a parameter that is gone by the time the parser runs.
            return [&field, highest] (const std::string& value) {
                const auto n = number (value, 0, highest);
                if (n)
                    field = static_cast<int> (*n);
                return n.has_value();
            };
        };

        const auto microseconds = [] (int64_t& field, int64_t perUnit) {
            return [&field, perUnit] (const std::string& value) {
                const auto n = number (value, 0, INT_MAX);
                // Widened before multiplying: INT_MAX milliseconds times 1000 does not fit a
                // 32-bit long. A setting of 250 ms is stored as 250000.
                if (n)
                    field = static_cast<int64_t> (*n) * perUnit;
                return n.has_value();
            };
        };

        const auto onOff = [] (bool& field) {
            return [&field] (const std::string& value) {
                const auto set = flag (value);
                if (set)
                    field = *set;
                return set.has_value();
            };
        };

        take ("QUELBRIN_SIM_NO_UNIT", [&] (const std::string& value) {
            // The setting is the reverse of the field: "1" makes unitPresent false, while "0" or
            // empty text makes it true.
            const auto set = flag (value);
            if (set)
                config.unitPresent = ! *set;
            return set.has_value();
        });

        take ("QUELBRIN_SIM_OPEN_FAILS", onOff (config.openFails));

        take ("QUELBRIN_SIM_MODEL", [&] (const std::string& value) {
            const auto name = lowered (value);
            // The two names are tried first and other text is read as a pair. Wrapping the
            // constants in optional gives the branches one common type.
            const auto pair = name == "ostrel"   ? std::optional (ostrelModel)
                              : name == "tarvik" ? std::optional (tarvikModel)
                                                 : bytePair (value);
            if (pair)
                config.model = *pair;
            return pair.has_value();
        });

        take ("QUELBRIN_SIM_CHECKSUM", [&] (const std::string& value) {
            // The bytes are stored in the order written: "0x12.0x34" gives 0x12, then 0x34.
            const auto pair = bytePair (value);
            if (pair)
                config.checksum = *pair;
            return pair.has_value();
        });

        take ("QUELBRIN_SIM_CHECKING", onOff (config.checksumChecks));
        take ("QUELBRIN_SIM_DECIPHERS", onOff (config.deciphers));

        take ("QUELBRIN_SIM_FLASH_FAULT", [&] (const std::string& value) {
            const auto parts = splitAt (value, ':');
            // A physical flash address: the whole range fits a 32-bit long, as on Windows.
            const auto address = parts.size() == 2 ? number (parts[0], 0, 0x1fffffffL) : std::nullopt;
            // Starts from 1, so zero is refused: "0x100:0x80" is stored as address 256 with bits
            // 128.
            const auto bits = parts.size() == 2 ? number (parts[1], 1, UINT8_MAX) : std::nullopt;

            if (! address || ! bits)
                return false;

            config.flashFault = { static_cast<uint32_t> (*address), static_cast<uint8_t> (*bits) };
            return true;
        });

        take ("QUELBRIN_SIM_LOSE", [&] (const std::string& value) {
            // Commands the list doesn't name keep what they had; when one is named twice, the
            // later count stands.
            return commandCounts (value, [&] (Command which, int k) { config.faultsFor (which).loseRequest = k; });
        });

        take ("QUELBRIN_SIM_LATENCY_MS", microseconds (config.answerLatencyUs, microsecondsPerMillisecond));
        // Read second, so that it wins over the millisecond setting when both are given.
        take ("QUELBRIN_SIM_LATENCY_US", microseconds (config.answerLatencyUs, 1));
        take ("QUELBRIN_SIM_ERASE_MS", microseconds (config.eraseUs, microsecondsPerMillisecond));

        take ("QUELBRIN_SIM_FRAME_US", [&] (const std::string& value) {
            const auto name = lowered (value);
            // The words stand for the two frame constants; other text must be a plain count of
            // microseconds, with 0 allowed.
            const auto us = name == "full"   ? std::optional<long> (fullSpeedFrameUs)
                            : name == "high" ? std::optional<long> (highSpeedFrameUs)
                                             : number (value, 0, INT_MAX);
            if (us)
                config.frameUs = *us;
            return us.has_value();
        });

        take ("QUELBRIN_SIM_UNIT_US", [&] (const std::string& value) {
            // The times are gathered in a copy that replaces the field only once the whole list
            // has been read, so "erase:500,bogus:1" changes none of them. The command's numeric
            // value is the index, so the array needs a slot for each command.
            auto times = config.commandUs;
            const auto parsed = commandCounts (value, [&] (Command which, int us) { times[static_cast<size_t> (which)] = us; });
            if (parsed)
                config.commandUs = times;
            return parsed;
        });

        take ("QUELBRIN_SIM_CRC_NS_PER_BYTE", [&] (const std::string& value) {
            const auto ns = number (value, 0, INT_MAX);
            if (ns)
                config.checksumNsPerByte = *ns;
            return ns.has_value();
        });

        take ("QUELBRIN_SIM_DROP", [&] (const std::string& value) {
            return commandCounts (value, [&] (Command which, int count) { config.faultsFor (which).dropFirst = count; });
        });

        take ("QUELBRIN_SIM_SILENT", [&] (const std::string& value) {
            // A list of commands without counts, such as "erase,start". It can only switch the
            // silence on: leaving a command out is how it keeps answering as configured.
            for (const auto& item : splitAt (value, ','))
            {
                const auto which = command (item);

                if (! which)
                    return false;

                config.faultsFor (*which).neverAnswer = true;
            }

            return true;
        });

        take ("QUELBRIN_SIM_CORRUPT", [&] (const std::string& value) {
            return commandCounts (value, [&] (Command which, int k) { config.faultsFor (which).corruptAnswer = k; });
        });

        // Held to one report's size, that size included.
        take ("QUELBRIN_SIM_SPLIT_AT", wholeNumber (config.splitAnswerAt, static_cast<long> (wire::reportSize)));
        take ("QUELBRIN_SIM_UNPLUG_AFTER", wholeNumber (config.unplugAfterPrograms));

        take ("QUELBRIN_SIM_UNPLUG_AFTER_ANSWER", [&] (const std::string& value) {
            return commandCounts (value, [&] (Command which, int k) { config.faultsFor (which).unplugAfter = k; });
        });

        take ("QUELBRIN_SIM_FILLER", [&] (const std::string& value) {
            const auto byte = number (value, 0, UINT8_MAX);

            // The test for a value comes first, because `*byte` may not be read without one. Bytes
            // that the wire format uses for control are refused as filler.
            if (! byte || wire::isControlByte (static_cast<uint8_t> (*byte)))
                return false;

            config.filler = static_cast<uint8_t> (*byte);
            return true;
        });

        take ("QUELBRIN_SIM_MODELS", [&] (const std::string& value) {
            std::vector<std::array<uint8_t, 2>> pairs;

            // Pairs are separated by semicolons, since a comma may stand inside one: "4.1;5,1"
            // gives two. They are collected apart, so that a bad pair leaves the sequence as it
            // was.
            for (const auto& item : splitAt (value, ';'))
            {
                const auto pair = bytePair (item);

                if (! pair)
                    return false;

                pairs.push_back (*pair);
            }

            config.modelSequence = pairs;
            return true;
        });

        take ("QUELBRIN_SIM_BUSY_MS", [&] (const std::string& value) {
            return commandCounts (value, [&] (Command which, int ms) { config.faultsFor (which).busyMs = ms; });
        });

        take ("QUELBRIN_SIM_EXTRA_BYTES", [&] (const std::string& value) {
            // The one count list that admits negative numbers. The lower limit is -INT_MAX rather
            // than INT_MIN, so that any accepted count can be negated within an int.
            return commandCounts (
                value, [&] (Command which, int count) { config.faultsFor (which).extraBytes = count; }, -INT_MAX);
        });

        take ("QUELBRIN_SIM_NO_EOT", onOff (config.answersWithoutEot));
        take ("QUELBRIN_SIM_INIT_FAILS", onOff (config.initFails));
        take ("QUELBRIN_SIM_ERROR_CODES", onOff (config.errorCodes));
        take ("QUELBRIN_SIM_WRITES_STAY_QUEUED", onOff (config.writesStayQueued));
        take ("QUELBRIN_SIM_READ_BYTES", wholeNumber (config.readBytes));
        take ("QUELBRIN_SIM_FLOOD", wholeNumber (config.floodAnswers));
        // This and the settings down to QUELBRIN_SIM_ENUMERATE_MS stay in milliseconds as given,
        // unlike the latency and erase times, which are converted to microseconds.
        take ("QUELBRIN_SIM_ARRIVES_AFTER_MS", wholeNumber (config.arrivesAfterMs));
        take ("QUELBRIN_SIM_WRITE_BLOCK_MS", wholeNumber (config.writeBlockMs));
        take ("QUELBRIN_SIM_READ_BLOCK_MS", wholeNumber (config.readBlockMs));
        take ("QUELBRIN_SIM_OPEN_MS", wholeNumber (config.openMs));
        take ("QUELBRIN_SIM_ENUMERATE_MS", wholeNumber (config.enumerateMs));

        take ("QUELBRIN_SIM_PATH", [&] (const std::string& value) {
            // An empty path is refused and reported, and the default path stays.
            if (value.empty())
                return false;

            config.path = value;
            return true;
        });

        take ("QUELBRIN_SIM_OTHER_UNITS", [&] (const std::string& value) {
            config.otherUnits = splitAt (value, ',');
            return ! value.empty();
        });

        take ("QUELBRIN_SIM_SUMMARY", [&] (const std::string& value) {
            // Any text is accepted, even empty, and stored without the blanks around it.
            config.summaryPath = value;
            return true;
        });

        take ("QUELBRIN_SIM_TIMING", [&] (const std::string& value) {
            config.timingPath = value;
            return true;
        });

        return config;
    }
}
