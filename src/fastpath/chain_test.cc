/*
 * Checks the chain on made-up files, described by the bit lengths and decompressed sizes of their
 * blocks, by comparing the steps it answers with an expected trace. The first test walks whole
 * files from their start, the second begins further in, as after the header stage, and the last
 * looks at AssignLevels alone. Positions are bits from the file's start: a stream header takes 32,
 * and an end record 80, rounded up to a whole byte, so the expected numbers can be worked out by
 * hand.
 */
#include "fastpath/chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bzip2/crc.h"
#include "bzip2/framing.h"
#include "fastpath/chain_testing.h"

namespace {

using namespace chain_testing;

// One layout and the trace expected of it. Each case fills a fresh Layout, so none depends on
// another.
struct Case {
    const char* what;
    std::function<void(Layout&)> lay;
    std::uint64_t bandStart;
    std::uint64_t bandBytes;  // 0: all behind bandStart
    // P1@100 is block 1 placed at 100, W1 a wait for it, E a stream's end and D done. X2 is block
    // magic 2 passed over, a bare X an end magic. L: goes to libbzip2 and J: departs, each with
    // its reason.
    std::string steps;
};

TEST(Chain, AnswersEachLayout) {
    const Case cases[] = {
        {"one stream, blocks ending mid-byte",
         [](Layout& l) {
             // The blocks start at bits 32, 1033 and 1810 and the end magic at 1813, so places
             // must be compared as bits, not bytes.
             Header(l, 9);
             Block(l, 1001, 100);
             Block(l, 777, 50);
             Block(l, 3, 7);
             End(l);
             Finish(l);
         },
         10, 0, "P0@0 W0 P1@100 W1 P2@150 W2 E D"},
        {"a stream ending on a whole byte (no padding)",
         [](Layout& l) {
             Header(l, 1);
             Block(l, 8 * 20 - 32 - 80, 30);  // its end record ends on byte 20
             End(l);
             Finish(l);
         },
         0, 0, "P0@0 W0 E D"},
        {"many streams of other block sizes",
         [](Layout& l) {
             // The band is the 85 bytes behind the first 50 of 135. After the first stream 50 of
             // them are there and after the second 80, so neither end has a whole band before it.
             Header(l, 9);
             Block(l, 500, 100);
             End(l);
             Header(l, 1);
             Block(l, 333, 10);
             Block(l, 334, 20);
             End(l);
             Header(l, 5);
             Block(l, 91, 5);
             End(l);
             Finish(l);
         },
         50, 0, "P0@0 W0 E P1@100 W1 P2@110 W2 E P3@130 W3 E D"},
        {"false magics inside blocks are passed over",
         [](Layout& l) {
             // The real blocks start at bits 32 and 2032. The false block magics at 500 and 1500
             // take indices 1 and 2, so the second real block is number 3; the end magic at 900
             // takes none.
             Header(l, 9);
             Block(l, 2000, 100);
             FalseMagic(l, 500, false);
             FalseMagic(l, 900, true);
             FalseMagic(l, 1500, false);
             Block(l, 600, 40);
             FalseMagic(l, 2100, false);
             End(l);
             Finish(l);
         },
         0, 0, "P0@0 W0 X1 X X2 P3@100 W3 X4 E D"},
        {"an end magic inside the last block of a stream",
         [](Layout& l) {
             Header(l, 9);
             Block(l, 400, 60);
             Block(l, 400, 40);
             // The second block covers bits 432 to 832, so this magic at 532 is passed over and
             // its CRC is not compared.
             FalseMagic(l, 32 + 400 + 100, true);
             End(l);
             Finish(l);
         },
         0, 0, "P0@0 W0 P1@60 W1 X E D"},
        {"a bad combined CRC",
         [](Layout& l) {
             Header(l, 9);
             Block(l, 1000, 100);
             // No E comes first: the record is checked before the stream's end is reported.
             End(l, 0x400);
             Finish(l);
         },
         0, 0, "P0@0 W0 L:bad-stream-end"},
        {"an end record cut short or its padding not zero",
         [](Layout& l) {
             Header(l, 9);
             Block(l, 1000, 100);
             End(l, 0, false);
             Finish(l);
         },
         0, 0, "P0@0 W0 L:bad-stream-end"},
        {"trailing bytes behind a whole band",
         [](Layout& l) {
             Header(l, 9);
             Block(l, 1000, 100);
             End(l);
             Finish(l, 3);
         },
         0, 0, "P0@0 W0 L:stream-behind-band"},
        {"trailing bytes where the band is not whole",
         [](Layout& l) {
             Header(l, 9);
             Block(l, 1000, 100);
             End(l);
             // One byte of the band is still missing, unlike in the case before, so the stream's
             // end is accepted and the missing header behind it is the reason.
             Finish(l, 3);
         },
         0, 101, "P0@0 W0 E L:no-stream-header"},
        {"junk bits between blocks",
         [](Layout& l) {
             Header(l, 9);
             Block(l, 1000, 100);
             // The chain expects a magic at bit 1032 and the next one is at 1037; one too far
             // ahead fails just as none at all does.
             l.bit += 5;
             Block(l, 1000, 100);
             End(l);
             Finish(l);
         },
         0, 0, "P0@0 W0 L:no-magic"},
        {"a file cut inside a block",
         [](Layout& l) {
             Header(l, 9);
             Block(l, 1000, 100);
             Block(l, 1000, 100);
             Finish(l);
         },
         0, 0, "P0@0 W0 P1@100 W1 L:no-magic"},
        {"bytes between streams",
         [](Layout& l) {
             Header(l, 9);
             Block(l, 1000, 100);
             End(l);
             l.bit += 16;
             Header(l, 9);
             Block(l, 1000, 100);
             End(l);
             Finish(l);
         },
         0, 0, "P0@0 W0 E L:no-stream-header"},
        {"a block decoded with another block size than its stream's",
         [](Layout& l) {
             Header(l, 9);
             Block(l, 1000, 100);
             // There is no W1, as the level is compared before the chain waits for the size.
             Block(l, 1000, 100, 5);
             End(l);
             Finish(l);
         },
         0, 0, "P0@0 W0 P1@100 L:level-mismatch"},
        {"a block our decoder refuses",
         [](Layout& l) {
             Header(l, 9);
             Block(l, 1000, 100);
             // The level matches here, so the chain waits first and meets the refusal on the next
             // call.
             Block(l, 1000, 100, 0, true);
             End(l);
             Finish(l);
         },
         0, 0, "P0@0 W0 P1@100 W1 L:block-refused"},
        {"the header beyond the first stream",
         [](Layout& l) {
             Header(l, 9);
             // The first stream gives 100 bytes and the band starts at 120.
             Block(l, 1000, 100);
             End(l);
             Header(l, 9);
             Block(l, 1000, 100);
             End(l);
             Finish(l);
         },
         120, 0, "P0@0 W0 L:header-beyond-stream"},
        {"a further stream behind a whole band",
         [](Layout& l) {
             Header(l, 9);
             Block(l, 1000, 100);
             End(l);
             Header(l, 9);
             Block(l, 1000, 100);
             End(l);
             Finish(l);
         },
         10, 90, "P0@0 W0 L:stream-behind-band"},
        {"too few bytes for the band",
         [](Layout& l) {
             Header(l, 9);
             Block(l, 1000, 100);
             End(l);
             Finish(l);
         },
         10, 91, "P0@0 W0 E J:short-band"},
        {"more bytes than a band",
         [](Layout& l) {
             Header(l, 9);
             Block(l, 1000, 100);
             End(l);
             // 90 bytes lie behind the band's start, one too many. The file ends with the stream,
             // so E comes before the departure.
             Finish(l);
         },
         10, 89, "P0@0 W0 E J:beyond-band"},
    };
    for (const Case& c : cases) {
        Layout layout;
        c.lay(layout);
        EXPECT_EQ(Steps(layout, c.bandStart, c.bandBytes), c.steps) << c.what;
    }
}

// Where the header stage left the file: inside a stream with its combined CRC so far, or between
// streams before the next one's header.
TEST(Chain, StartsWhereTheHeaderStageLeftTheFile) {
    Layout layout;
    Header(layout, 9);
    Block(layout, 1000, 100);
    // Taken before the second block is laid, so it covers the first block alone; the chain needs
    // it to arrive at the CRC stored at the stream's end.
    const std::uint32_t first = layout.combined;
    Block(layout, 1000, 50);
    End(layout);
    const std::uint64_t between = layout.bit;
    Header(layout, 3);
    Block(layout, 700, 20);
    End(layout);
    Finish(layout);
    std::size_t before = 0;
    const std::size_t second =
        FirstMagicFrom(layout.magics.data(), layout.magics.size(), 32 + 1000, before);
    EXPECT_EQ(second, 1u);
    EXPECT_EQ(before, 1u);
    EXPECT_EQ(Steps(layout, 10, 0,
                    [&](Chain& chain) {
                        // StartChain leaves these two alone. Left at zero, the walk would look at
                        // the magic at bit 32 first and report block 0 as passed over.
                        chain.next = second;
                        chain.nextBlock = before;
                        StartChain(chain, 32 + 1000, 9, first, 100, 0);
                    }),
              "P1@100 W1 E P2@150 W2 E D");
    const std::size_t third =
        FirstMagicFrom(layout.magics.data(), layout.magics.size(), between, before);
    EXPECT_EQ(before, 2u);
    EXPECT_EQ(Steps(layout, 10, 160,
                    [&](Chain& chain) {
                        chain.next = third;
                        chain.nextBlock = before;
                        chain.firstStream = false;
                        // Between streams the chain steps over the header itself and restarts the
                        // CRC, so the first step is already block 2's place.
                        StartChain(chain, between, 0, 0, 150, 3);
                    }),
              "P2@150 W2 E D");
    EXPECT_EQ(Steps(layout, 10, 160,
                    [&](Chain& chain) {
                        chain.next = third;
                        chain.nextBlock = before;
                        // A header level of 0 tells the chain that no header starts here, so it
                        // gives up before it looks at a magic.
                        StartChain(chain, between, 0, 0, 150, 0);
                    }),
              "L:no-stream-header");
}

// The block size each block magic is decoded with: the stream's it lies in, which changes only
// behind an end magic followed by a stream header with a magic right behind it.
TEST(Chain, AssignsEachBlockItsStreamsBlockSize) {
    Layout layout;
    Header(layout, 9);
    Block(layout, 1000, 100);
    FalseMagic(layout, 300, true);  // no stream header behind it
    Block(layout, 1000, 100);
    End(layout);
    Header(layout, 2);
    Block(layout, 500, 10);
    Finish(layout);
    // An end magic inside a block whose bytes behind happen to read as a stream header, with no
    // magic behind that.
    for (Magic& magic : layout.magics) {
        if (magic.bit == 300) magic.level = 4;
    }
    // Cleared so that the levels read below can only come from AssignLevels; the end magics keep
    // theirs, which are its input.
    for (Magic& magic : layout.magics) {
        if (!magic.end) magic.level = 0;
    }
    AssignLevels(layout.magics.data(), layout.magics.size(), 9);
    std::vector<int> levels;
    for (const Magic& magic : layout.magics) {
        if (!magic.end) levels.push_back(magic.level);
    }
    // Only the end magic at bit 2032 changes the level: its record ends at bit 2112 and the header
    // behind it at 2144, where the third block starts. The 4 at bit 300 must not reach the second
    // block.
    EXPECT_EQ(levels, (std::vector<int>{9, 9, 2}));
}

}  // namespace
