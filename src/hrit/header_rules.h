// The rules that build the combined header from the segments' header records, as pure functions
// over records in memory: whether a record can be used, how it changes the combined header, the
// merged records, the rebuilt annotation and the checks of the lengths. Whoever reads the records
// (the header pass from each segment's stream, or the fast path from the records its threads
// read) hands them here in segment order, record by record, and writes what the rules say.
//
// The combined header is, in this order:
//   1. every record of type 0..128 of the first present segment, adjusted to describe the whole
//      image of M bands: data field length and NL times M, the annotation rebuilt as
//      "HRIT_MTSAT%1d_" + text[12..24] + text[4..10], the segment identification set to 0, 1, 1;
//   2. one compensation record (type 130): the first such record, followed by the bodies of the
//      later ones, in segment order (left out when no segment has one);
//   3. one observation time record (type 131), built the same way;
//   4. the closing record of the last present segment.
// Its first record is a primary header, whose total header length is then set to the size of all
// of it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "hrit/record.h"
#include "segments/discovery.h"

// What the image data of the segments need from their headers.
struct SegmentFacts {
    // Per position: the total header length of that segment's (last) primary header.
    std::array<std::uint32_t, kSegmentCount> headerLength{};
    // NC and NL of the last image structure record read; `lines` is the per-segment value.
    std::uint16_t columns = 0;
    std::uint16_t lines = 0;
    // The length of the combined header: where the image data begin in the output.
    std::uint32_t combinedHeaderLength = 0;
};

// A compensation or observation time record merged from all segments: the first record of its
// type whole, prefix included, then the bodies of the later ones.
struct MergedRecord {
    std::array<unsigned char, kMaxRecordLength> bytes{};
    int length = 0;  // 0 until a record of this type has been taken
};

// The combined header while it is built: everything the rules carry from one record to the next.
// 64 KB: kept off the stack.
struct CombinedHeader {
    int bands = 1;                  // M: the segment number of the last present segment
    int firstPosition = 0;          // the first present segment, whose ordinary records are written
    int position = 0;               // the segment whose records come now
    bool firstRecord = true;        // no record of that segment has come yet
    bool sawPrimaryHeader = false;  // in that segment
    int satelliteNumber = 1;        // 2 once a navigation record names a longitude other than 140.0
    bool sawImageStructure = false;
    std::uint64_t writtenLength = 0;  // the records of the first segment written so far
    MergedRecord compensation;
    MergedRecord observationTime;
    SegmentFacts facts;
};

// Starts a combined header for the present segments of `segments`.
void StartCombinedHeader(CombinedHeader& header, const SegmentSet& segments);

// Starts the records of the present segment at `position`; segments come in increasing order.
void StartSegmentRecords(CombinedHeader& header, int position);

enum class RecordUse {
    kWrite,     // the record, as it now stands, goes into the combined header here
    kPass,      // the record is taken; nothing is written for it now
    kUnusable,  // the header cannot be used: the join fails for this segment
};

// Applies the rules to `record` (as read; it must hold kMaxRecordLength bytes, since a rebuilt
// annotation may grow it), the next record of the current segment: checks that it can be used,
// takes its facts, merges it, and changes it in place where the combined header holds it changed.
// A record to write is counted in `writtenLength`. `text` is scratch room for a record body as
// text (kMaxBodyLength + 1 bytes, such as the TextArea). A record cannot be used when: it is not
// a primary header but the first record of the first segment; a primary header, image structure
// or segment identification record is too short for its fields; NC is not positive; a closing
// record comes before any primary header of its segment; a merged record would grow beyond 32767
// bytes; or, written, it would make the combined header longer than 4294967295 bytes.
RecordUse ApplyRecordRules(CombinedHeader& header, unsigned char* record, char* text);

// Ends the combined header with the closing record `closing` of the last present segment: the
// length of the whole combined header, or none when it cannot be used (no segment had an image
// structure record, or the merged and closing records would make it longer than 4294967295
// bytes), which fails the join for the last present segment. The length is also set in `facts`.
std::optional<std::uint32_t> FinishCombinedHeader(CombinedHeader& header,
                                                  const unsigned char* closing);
