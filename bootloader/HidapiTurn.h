#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

/** The right to call hidapi, which is not made for two callers at once: one run holds it from
    its first call to its last, and the next waits for it on its own thread. An owner that lets
    a run go while its worker is still inside a call (a held write, a slow open) never waits
    for it: the worker finishes on its own and hands the turn on. Shared by every run of one
    owner; a run given none is hidapi's only caller. Any thread. */
class HidapiTurn final
{
public:
    /** How long an application that quits gives a worker still inside hidapi to come out and
        close its unit, once its window has gone: a pass's read or a held write on Windows
        (1 s) ends within it, the kernel's hold on a write (5 s) does not. */
    static constexpr int quitWaitMs = 1500;

    /** Waits until nobody holds the turn, then holds it: true. False, holding nothing, once
        stopped() says so first; wake() has it look again. */
    bool take (const std::function<bool()>& stopped);

    /** Gives the turn back; the next waiting take() gets it. */
    void release();

    /** Has every waiting take() look at its stop again. */
    void wake();

    /** True while nobody holds the turn. */
    bool isFree() const;

    /** Waits at most timeoutMs for nobody to hold the turn; true when nobody does. */
    bool waitUntilFree (int timeoutMs) const;

    /** A worker's thread counts itself from before it starts to its very end, its record
        closed, so that a quit can wait for it. */
    void workerStarts();
    void workerEnds();

    /** Waits at most timeoutMs for every counted worker to end; true when all have. */
    bool waitForWorkers (int timeoutMs) const;

private:
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool held = false;
    int workers = 0;
};
