#pragma once

#include "bootloader/UpdateRun.h"

#include <atomic>
#include <memory>
#include <thread>

/** One UpdateRun driven to its end on a thread of the test's, as the command line drives it
    on its own: the test waits for what it needs and stops the run as the command line would. */
class RunThread final
{
public:
    explicit RunThread (ConnectionSettings settings)
        : run (std::make_unique<UpdateRun> (std::move (settings)))
    {
    }

    /** Starts run (sink) on the thread; sink must outlive this. Once only. */
    void start (RunEventSink& sink)
    {
        thread = std::thread ([this, &sink] {
            run->run (sink);
            returned = true;
        });
    }

    /** Lets the run go (as the owner does) and waits until run() has returned. */
    ~RunThread()
    {
        run->requestStop (UpdateRun::StopCause::owner);
        join();
    }

    /** Waits until run() has returned. */
    void join()
    {
        if (thread.joinable())
            thread.join();
    }

    bool hasReturned() const noexcept { return returned.load(); }

    UpdateRun& operator*() const noexcept { return *run; }
    UpdateRun* operator->() const noexcept { return run.get(); }

private:
    std::unique_ptr<UpdateRun> run;
    std::atomic<bool> returned { false };
    std::thread thread;
};
