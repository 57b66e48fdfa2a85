// How long a run's ending takes to reach its record's file while other lines keep coming,
// printed beside the batch interval the other lines wait for: the ending is what a record
// is read for, and a kill between batches must not lose it.
//
//   quelbrin_record_bench

#include "bootloader/RunRecord.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

namespace
{
    using Clock = std::chrono::steady_clock;

    constexpr int trials = 40;
    // Far more lines a second than a run takes (about a hundred program requests a second).
    constexpr auto lineInterval = std::chrono::microseconds (200);
    constexpr int endingLatestAfterMs = 60;   // the ending comes anywhere in a batch's span
    constexpr auto lookInterval = std::chrono::microseconds (100);

    double endingLatencyMs (const juce::File& file, std::mt19937& random)
    {
        file.deleteFile();
        RecordPlace place;
        place.file = file;
        RunRecord record (place, [] { return 0u; });

        std::atomic<bool> flowing { true };
        std::thread lines ([&] {
            while (flowing)
            {
                record.hear (RunEvent::statusLine ("Programming..."));
                std::this_thread::sleep_for (lineInterval);
            }
        });

        std::this_thread::sleep_for (std::chrono::milliseconds (random() % endingLatestAfterMs));
        const auto taken = Clock::now();
        record.hear (RunEvent::of (RunEvent::Kind::finished));

        while (! file.loadFileAsString().contains (" end up to date"))
            std::this_thread::sleep_for (lookInterval);

        const auto latency = std::chrono::duration<double, std::milli> (Clock::now() - taken).count();
        flowing = false;
        lines.join();
        return latency;
    }
}

int main()
{
    const juce::TemporaryFile scratch (".txt");
    std::mt19937 random (0x1388);
    std::vector<double> latencies;

    for (int trial = 0; trial < trials; ++trial)
        latencies.push_back (endingLatencyMs (scratch.getFile(), random));

    std::sort (latencies.begin(), latencies.end());
    std::printf ("record ending, written while lines flow (%d runs): median %.2f ms, 90%% %.2f ms, most %.2f ms; "
                 "other lines wait for a batch every %d ms\n",
                 trials, latencies[latencies.size() / 2], latencies[latencies.size() * 9 / 10], latencies.back(),
                 (int) RecordPlace::defaultBatchInterval.count());
    scratch.getFile().deleteFile();
    return 0;
}
