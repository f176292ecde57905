// How a segment file is read, in the tool's own words, whatever decodes it.
//
// A reader hands out the decompressed bytes of a segment's bzip2 stream in pieces of an exact
// size, and tells where the stream ends and where a read fails. Three readers speak this:
// Libbzip2Reader (libbzip2_reader.h), the reference, which the passes on one thread read with;
// CacheReader (cache_reader.h), which gives a segment's bytes from the cache of decoded segments
// as libbzip2's reader gives them; these two go on into the further streams of a file (the image
// data, image_data.h, are read with either); and DecoderReader (decoder_reader.h), over our own
// decoder, which the fast path reads headers with, within a file's first stream. Code that reads
// the bytes of one stream (a header record, record_reading.h) is written once, for any
// SegmentReader.
#pragma once

#include <concepts>

// How a read ended.
enum class ReadEnd {
    kMore,       // every byte asked for was delivered, and the stream may go on
    kStreamEnd,  // the stream ended; the count is what this read delivered (0 or more)
    kFailed,     // damaged or cut data, a failed read: nothing counts as delivered
    kNoMemory,   // as kFailed, for want of memory (worth another try once memory is given back)
};

// What going on into the next stream gave.
enum class NextStream {
    kOpened,      // the next stream is open; nothing of it was read yet
    kReadFailed,  // what followed the ended stream could not be taken
    kOpenFailed,  // the next stream could not be opened
};

struct ReadResult {
    int count = 0;
    ReadEnd end = ReadEnd::kMore;
};

// A reader of one segment file. For a reader `r`:
//   ReadBytes(r, out, n): reads up to n bytes (n >= 0) into `out`. A read of 0 bytes delivers
//       nothing and ends kMore. After kStreamEnd, what the reader does next is its own (see its
//       header).
template <typename R>
concept SegmentReader = requires(R& reader, unsigned char* out, int n) {
    { ReadBytes(reader, out, n) } -> std::same_as<ReadResult>;
};
