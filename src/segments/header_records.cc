/*
 * Gathers a segment's header records in one growing buffer, up to a limit, while counting their
 * full length.
 */
#include "segments/header_records.h"

#include <cstring>

void StartKeeping(HeaderRecords& records) {
    records.bytes.size = 0;
    records.kept = true;
    records.length = 0;
}

bool KeepRecord(HeaderRecords& records, const unsigned char* record, std::size_t length) {
    // Counted even after keeping stops: 65530 plus a record of 10 gives 65540, above 65536, and
    // `kept` stays false for later records.
    records.length += length;
    // A typical header takes a few kilobytes.
    records.kept = records.kept && records.length <= kKeptHeaderSize &&
                   GrowHeld(records.bytes, length, 4096, kKeptHeaderSize);
    if (!records.kept) return false;
    std::memcpy(records.bytes.data + records.bytes.size, record, length);
    records.bytes.size += length;
    return true;
}

void ForgetRecords(HeaderRecords& records) {
    FreeHeld(records.bytes);
    records.kept = false;
    records.length = 0;
}
