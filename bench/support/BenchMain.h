#pragma once
// The main of the benchmarks whose runs make named objects (bench/support/
// BenchMain.cpp): the run gets a name prefix of its own, unless one is set
// already, so it never meets a token's or another run's objects.

namespace qvbench {

// Has fn called after the last benchmark, before main returns: the place to
// remove the named objects the run made. For use from a static initialiser:
//   const bool kCleanupAdded = qvbench::AtEnd(&RemoveObjects);
bool AtEnd(void (*fn)());

}  // namespace qvbench
