// The run of velmarod: command line, discovery, output, the two passes, and the end of the run.
#pragma once

#include "cache/store.h"
#include "outcome/outcome.h"

// Runs the tool on the command line `argc`/`argv` (the program name first, then exactly one
// argument: the prefix) and returns how it ended, without printing anything. With `fastPath`, the
// join is first tried by the fast path, with our own decoder, on up to `threads` threads (1: on
// the calling thread); whatever it does not join, and every join without it, the passes on one
// thread do with libbzip2. With a cache directory in `cache`, each present segment that is a
// regular file is looked up there by the digest of its bytes: a hit gives its decompressed bytes in
// place of decoding it, and a segment decoded cleanly to its file's end is stored
// (cache/store.h). The outcome and the output are the same either way, on any number of threads,
// with or without a cache.
Outcome Join(int argc, const char* const* argv, int threads = 1, bool fastPath = true,
             const cache::Settings& cache = {});

// Whether the environment leaves the fast path on: VELMAROD_DECODER=libbzip2 turns it off (any
// other value is ignored).
bool FastPathWanted();

// Runs the tool as Join does with ThreadCount() threads, FastPathWanted() and the cache that the
// environment names (cache::SettingsFromEnvironment), prints the
// outcome's message on standard error and returns the exit status.
ExitStatus Run(int argc, const char* const* argv);
