// Damaged streams, which our decoder must refuse unless libbzip2 decodes them to the same bytes
// (every cut, every flipped bit, each field out of range), and streams made bit by bit: the
// normal ones decoded as libbzip2 decodes them, the odd ones refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bzip2/decoder.h"
#include "bzip2/decoder_testing.h"
#include "bzip2/framing.h"
#include "fixture.h"

namespace {

using namespace decoder_testing;

TEST(DecoderRefuses, EveryCutExceptBetweenStreams) {
    const std::string first = fixture::Compress(Text(3000), 1);
    const std::string second = fixture::Compress(ImageLike(1500, 3), 1);
    const std::string both = first + second;
    for (std::size_t cut = 0; cut < both.size(); ++cut) {
        SCOPED_TRACE(cut);
        const bool whole = cut == 0 || cut == first.size();
        EXPECT_EQ(CheckAgainstLibbzip2(both.substr(0, cut), cut % 3 == 0 ? 1 : 4096), whole);
    }
    EXPECT_TRUE(CheckAgainstLibbzip2(both));
}

// A flip may leave the output alone (in the code lengths of a table that no selector names, say):
// then both decoders accept it. Any other is refused.
TEST(DecoderRefuses, FlippedBitsOrAcceptsOnlyWhatLibbzip2Decodes) {
    const std::string stream = fixture::Compress(Text(2000) + ImageLike(500, 9), 1);
    for (std::size_t bit = 0; bit < stream.size() * 8; ++bit) {
        SCOPED_TRACE(bit);
        std::string damaged = stream;
        FlipBit(damaged, bit);
        CheckAgainstLibbzip2(damaged);
    }
}

TEST(DecoderRefuses, FieldsOutOfRangeAndChecksThatDoNotMatch) {
    const std::string stream = fixture::Compress(Text(5000), 1);
    ASSERT_TRUE(Decode(stream).accepted);
    std::vector<std::pair<const char*, std::string>> damaged;
    auto add = [&](const char* name, std::size_t bit, int count, std::uint64_t value) {
        std::string copy = stream;
        SetBits(copy, bit, count, value);
        damaged.emplace_back(name, copy);
    };
    add("block size digit 0", 24, 8, '0');
    add("block size digit ':'", 24, 8, ':');
    add("no 'BZh'", 0, 8, 'b');
    add("block magic", 32, 8, 0x30);
    add("block CRC", kBlockCrcBit, 32, BitsAt(stream, kBlockCrcBit, 32) ^ 1);
    add("randomised block", kRandomisedBit, 1, 1);
    add("origPtr beyond the block", kOrigPtrBit, 24, 0xFFFFFF);
    add("origPtr at the number of bytes", kOrigPtrBit, 24, 5000);
    add("no byte value in use", kSymbolMapBit, 16, 0);
    add("one table", GroupsBit(stream), 3, 1);
    add("seven tables", GroupsBit(stream), 3, 7);
    add("no selectors", GroupsBit(stream) + 3, 15, 0);
    const std::size_t end = EndMagicBit(stream);
    add("end magic", end, 8, 0x17 ^ 0x40);
    add("combined CRC", end + 48, 32, BitsAt(stream, end + 48, 32) ^ 0x80000000u);
    damaged.emplace_back("a second stream cut after its header", stream + "BZh9");
    damaged.emplace_back("trailing garbage", stream + "x");
    damaged.emplace_back("trailing zero bytes", stream + std::string(4, '\0'));
    damaged.emplace_back("a second stream of another block size, cut",
                         stream + fixture::Compress("abc", 9).substr(0, 20));
    damaged.emplace_back("a stream header alone", "BZh9");
    damaged.emplace_back("no stream", "BZ");
    for (const auto& [name, bytes] : damaged) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(CheckAgainstLibbzip2(bytes));
    }
}

// --- Blocks made by hand --------------------------------------------------------------------

// Streams made bit by bit (fixture::HandMadeStream, with right CRCs), of what libbzip2's
// compressor writes for some data only, or what other compressors write, or no compressor.
TEST(HandMadeStreams, NormalOnesDecodeAsLibbzip2DecodesThem) {
    std::vector<std::pair<const char*, fixture::HandMadeBlock>> cases;
    fixture::HandMadeBlock plain;
    plain.bytes = "a stream made by hand, with a run aaaa\x03 and more";
    cases.emplace_back("plain", plain);
    fixture::HandMadeBlock six = plain;
    six.tables = 6;
    cases.emplace_back("six tables", six);
    fixture::HandMadeBlock selectors = plain;
    selectors.extraSelectors = 18010;
    cases.emplace_back("18011 selectors", selectors);
    fixture::HandMadeBlock deep;
    deep.bytes = "abcdefghijklmnopqrs";  // 19 values: 21 symbols, lengths 1 to 20
    for (std::uint8_t length = 1; length <= 20; ++length) deep.lengths.push_back(length);
    deep.lengths.push_back(20);
    cases.emplace_back("codes of 1 to 20 bits", deep);
    // A table that no selector names, whatever its lengths: lbzip2 writes one of all 20-bit codes.
    fixture::HandMadeBlock unused = plain;
    const std::size_t alphabet = 18 + 2;  // the byte values of `plain`, and two
    unused.unusedLengths.assign(alphabet, 20);
    cases.emplace_back("an unused table of 20-bit codes", unused);
    fixture::HandMadeBlock oversubscribed = plain;
    oversubscribed.unusedLengths.assign(alphabet, 1);
    cases.emplace_back("an unused table of 1-bit codes", oversubscribed);
    fixture::HandMadeBlock incomplete;
    incomplete.bytes = "abc";  // 5 symbols
    incomplete.lengths = {3, 3, 3, 3, 3};
    cases.emplace_back("an incomplete code in use, only its codes met", incomplete);
    fixture::HandMadeBlock deepIncomplete = deep;
    deepIncomplete.lengths.back() = 19;  // codes of 19 bits end where the last 20-bit one was
    deepIncomplete.lengths[0] = 2;
    cases.emplace_back("an incomplete code of 2 to 20 bits in use", deepIncomplete);
    // Blocks that repeat exactly: T of several cycles.
    for (const char* repeated : {"aaa", "abcabcabcabc", "xyzzyxyzzy"}) {
        fixture::HandMadeBlock block;
        block.bytes = repeated;
        cases.emplace_back(repeated, block);
    }
    for (const auto& [name, block] : cases) {
        SCOPED_TRACE(name);
        const fixture::BlockLayout stream = fixture::HandMadeStream({block});
        EXPECT_TRUE(fixture::Decompress(stream.file).sound);
        EXPECT_TRUE(CheckAgainstLibbzip2(stream.file));
        EXPECT_TRUE(Decode(stream.file).bytes == stream.content);
    }
}

TEST(HandMadeStreams, OddOnesAreRefused) {
    std::vector<std::pair<const char*, fixture::HandMadeBlock>> cases;
    fixture::HandMadeBlock randomised;
    randomised.bytes = "a randomised block";
    randomised.randomised = true;
    cases.emplace_back("randomised", randomised);
    fixture::HandMadeBlock noCount;
    noCount.bytes = "ends with a run of four xxxx";
    cases.emplace_back("four equal bytes and no count at the end", noCount);
    fixture::HandMadeBlock stray;
    stray.bytes = "abc";  // 5 symbols
    stray.lengths = {3, 3, 3, 3, 3};
    stray.strayBits = true;
    cases.emplace_back("an incomplete code, bits that begin none of its codes", stray);
    fixture::HandMadeBlock oversubscribed;
    oversubscribed.bytes = "abc";
    oversubscribed.lengths = {1, 2, 2, 3, 3};
    cases.emplace_back("an oversubscribed code in use", oversubscribed);
    for (const auto& [name, block] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(CheckAgainstLibbzip2(fixture::HandMadeStream({block}).file));
    }
}

}  // namespace
