// Every way the fast path gives up, as a value: recorded with its reason, asserted by the tests.
//
// There are two kinds. A segment that the fast path does not join block by block with our decoder
// goes to libbzip2, which joins it whole on one thread while the others go on (the join still
// succeeds when libbzip2 joins it). The join itself departs when anything is off the normal case
// that libbzip2 would not join either, or the fast path lacks what it needs: it stops its
// threads, releases all it holds, cuts the output back to empty and hands the join back to the
// passes on one thread, which meet the same failure and report it. Only the first departure of a
// join is recorded: those that follow are the stop's echoes.
//
// To add a case: a value here (and its name in departure.cc), the place that detects it passes it
// to FallBackToLibbzip2 or Depart (fast_join.h), and a row of the fast path's tests reaches it.
#pragma once

enum class Departure {
    kNone,  // no departure: the join joined, or the segment was joined block by block

    // A segment handed to libbzip2 (FallBackToLibbzip2):
    kHeaderRefused,       // our decoder did not read its header records whole
    kHeaderBlockRefused,  // the rest of the block that ends its records failed our decoder's check
                          // (or had no memory to be held in)
    kTooManyMagics,       // its file holds more magics than are kept (kMostMarkers, fast_join.h)
    kBlockRefused,        // our decoder refused a block of its chain, or counted it otherwise
    kLevelMismatch,       // a block of its chain was decoded with another block size than its own
    kNoStreamHeader,      // no stream header behind a stream that ends before its band is whole
    kNoMagic,             // no block or end magic where the block before ended (junk, a cut)
    kBadStreamEnd,        // a stream end cut short, with another combined CRC, or padding not zero
    kHeaderBeyondStream,  // its image data start behind its first stream (its header length)
    kStreamBehindBand,    // more streams, or bytes, behind the stream that ends its whole band

    // The join handed back to the passes on one thread (Depart):
    kNoRoom,             // no room in the address space for all it needs (RoomForJoin, budget.h)
    kNoMemory,           // memory for the join, a thread's own, the magics or the block units
    kNoThread,           // a thread could not be started
    kSegmentNotOpened,   // a present segment was not opened by discovery, or is no regular file
    kSegmentReadFailed,  // a read of a segment file for its magics failed or came short
    kHeaderUnreadable,   // libbzip2 did not read a segment's header records whole within its
                         // first stream either, or they are longer than what is kept of them
    kRecordsNotKept,     // a band starts among header records longer than what is kept of them
                         // (the header stage departs before, with kHeaderUnreadable)
    kHeaderUnusable,     // the header rules refuse the records (the combined header's failure)
    kNoLines,            // the bands have no lines
    kBeyondBand,         // a segment holds more image bytes than a band
    kShortBand,          // a segment's streams end with the file before its band is whole
    kLibbzip2Failed,     // libbzip2 did not join whole a segment handed to it either
    kCacheUnusable,      // a segment's entry in the cache does not give one band as the passes
                         // read it, or a chunk of it failed its check
    kWriteFailed,        // a write to the output failed
    kUnfinished,         // the threads ended with a band not joined, though nothing departed
};

// The name of `departure` for the trace and the tests' messages: its value without the `k`, in
// lower case with dashes ("header-refused"; "none").
const char* DepartureName(Departure departure);
