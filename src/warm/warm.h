// velmarod-warm: segment files decoded into the cache of decoded segments ahead of their join.
//
// Each segment file named is decoded to its end with our decoder (with libbzip2 where ours
// refuses it) and stored in the cache (cache/store.h) when it decodes cleanly to its file's end
// and its header records end inside its first stream: the entries that a join of it then finds.
// A segment whose good entry is there already is left as it is. Each segment is decoded by the
// fast path (fastpath/fast_path.h) as a join of it alone, its blocks spread over the threads, which
// stores it as a join does; what that does not store is decoded on one thread from its start.
#pragma once

#include <string>
#include <vector>

#include "cache/store.h"

enum class WarmEnd {
    kCached,              // stored now, or there already
    kNoDirectory,         // the cache directory cannot be opened
    kNotOpened,           // the file cannot be opened
    kNotRegular,          // it is not a regular file
    kNotRead,             // a read of it failed
    kNotClean,            // it does not decode cleanly to its file's end
    kHeaderBeyondStream,  // its header records do not end inside its first stream
    kChanged,             // it changed while it was read
    kNotStored,           // the cache did not take it
    kNoMemory,            // memory ran short
};

// Decodes the segment file `path` into `store` (see above), with the fast path on `threads`
// threads (0: on one thread, without it). `buffer` holds cache::kChunkBytes.
WarmEnd WarmSegment(const cache::Store& store, const std::string& path, unsigned char* buffer,
                    int threads = 0);

// Warms every segment of `paths`, one after the other, on up to `threads` threads each; the result
// of each, in the order of `paths`.
std::vector<WarmEnd> WarmSegments(const cache::Store& store, const std::vector<std::string>& paths,
                                  int threads);

// The text that says why a segment is not in the cache (outcome/warm_outcome.h); none for kCached.
const char* WhyNotCached(WarmEnd end);
