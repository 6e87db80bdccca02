#pragma once
// A small pool of threads for work that the processor bounds (hashing, unpacking): the caller's thread and
// up to workerCount() - 1 threads of its own run one function each and are all done when the call returns.
// The pool lives for one call, so nothing outlives the operation that used it and nothing is shared
// between operations; the function hands out its own work (an atomic index into a list, for example).
//
// What may run here: only reads and computing (hashing, inflating or patching into files that have no
// final name yet). Every step the journal or a later run relies on (a final name, a rename, a save, a
// flush of a file or a directory) runs on the calling thread, after the pool has returned, in an order
// fixed by the data (ordered containers, never a hash set's iteration), so that a run has the same
// file-system calls in the same order every time and a crash point numbers the same step in every run.

#include <functional>

namespace updater {

// The processors this process may run on, at least 1 and at most kMaxWorkers: more threads than that
// would only add memory (each holds its own buffers) while the disk or the memory bus sets the pace.
int workerCount();

inline constexpr int kMaxWorkers = 16;

// Runs work(0) on the caller's thread and work(1) ... work(count - 1) on threads of their own, and returns
// once every one of them has returned. count below 1 counts as 1, which starts no thread at all.
void runOnWorkers(int count, const std::function<void(int worker)> &work);

} // namespace updater
