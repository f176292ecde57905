// How a segment file is read, in the tool's own words, whatever decodes it: a segment file holds
// one or more bzip2 streams one after another, and a reader hands out their decompressed bytes in
// pieces of an exact size. At the end of a stream its caller decides whether to go on into the
// next one.
//
// Two readers speak this: Libbzip2Reader (libbzip2_reader.h), the reference, which the passes on
// one thread read with; and DecoderReader (decoder_reader.h), over our own decoder, which the fast
// path reads headers with. Code that reads a segment is written once, for any SegmentReader.
#pragma once

#include <concepts>

// How a read ended.
enum class ReadEnd {
    kMore,       // every byte asked for was delivered, and the stream may go on
    kStreamEnd,  // the stream ended; the count is what this read delivered (0 or more)
    kFailed,     // damaged or cut data, a failed read: nothing counts as delivered
    kNoMemory,   // as kFailed, for want of memory (worth another try once memory is given back)
};

struct ReadResult {
    int count = 0;
    ReadEnd end = ReadEnd::kMore;
};

// What going on into the next stream gave.
enum class NextStream {
    kOpened,      // the next stream is open; nothing of it was read yet
    kReadFailed,  // what followed the ended stream could not be taken
    kOpenFailed,  // the next stream could not be opened
};

// A reader of one segment file. For a reader `r`:
//   ReadBytes(r, out, n): reads up to n bytes (n >= 0) into `out`. A read of 0 bytes delivers
//       nothing and ends kMore. After kStreamEnd, only GoOnToNextStream may follow.
//   GoOnToNextStream(r): after kStreamEnd, opens the next stream of the same file.
//   MoreInputSeen(r): after kOpened: whether the reader had seen compressed bytes beyond the end
//       of the stream before (so that the new stream has input to start with).
//   OpenAgain(r): opens the segment anew at its start, when the reader can (false otherwise, and
//       when it fails).
template <typename R>
concept SegmentReader = requires(R& reader, unsigned char* out, int n) {
    { ReadBytes(reader, out, n) } -> std::same_as<ReadResult>;
    { GoOnToNextStream(reader) } -> std::same_as<NextStream>;
    { MoreInputSeen(reader) } -> std::same_as<bool>;
    { OpenAgain(reader) } -> std::same_as<bool>;
};
