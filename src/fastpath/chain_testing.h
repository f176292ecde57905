// What the chain's tests share: magic layouts, and the chain's steps over one as words.
//
// A segment file's magics are laid out part by part, as a compressor writes them (or not), and
// the chain is run over such a layout, its steps written one word each (Steps).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bzip2/crc.h"
#include "bzip2/framing.h"
#include "fastpath/chain.h"

namespace chain_testing {

// A segment file's magics laid out as a compressor writes them (or not), with what decoding each
// block gives. Bits are written one part after the other from `bit` on.
struct Layout {
    std::vector<Magic> magics;
    std::vector<std::pair<std::uint64_t, BlockFacts>> facts;  // by the bit of the block's magic
    std::uint64_t bit = 0;
    int level = 0;
    std::uint32_t combined = 0;
    std::uint64_t decompressed = 0;
    std::uint64_t fileBytes = 0;
};

// A stream header of block size `level` at the next whole byte.
inline void Header(Layout& layout, int level) {
    layout.bit = (layout.bit + 7) / 8 * 8;
    for (Magic& magic : layout.magics) {
        if (magic.end && bzip2::StreamEndByte(magic.bit) * 8 == layout.bit) {
            magic.level = static_cast<std::uint8_t>(level);
        }
    }
    layout.bit += bzip2::kStreamHeaderBits;
    layout.level = level;
    layout.combined = 0;
}

// A block of `bits` compressed bits and `size` decompressed bytes, decoded with `level` (0: the
// stream's), or refused by our decoder.
inline void Block(Layout& layout, std::uint64_t bits, std::uint64_t size, int level = 0,
                  bool refused = false) {
    Magic magic;
    magic.bit = layout.bit;
    magic.level = static_cast<std::uint8_t>(layout.level);
    layout.magics.push_back(magic);
    BlockFacts facts;
    facts.known = refused ? BlockFacts::Known::kRefused : BlockFacts::Known::kSized;
    facts.level = level == 0 ? layout.level : level;
    facts.crc = static_cast<std::uint32_t>(0x9E3779B9u * (layout.magics.size() + 1));
    facts.endBit = layout.bit + bits;
    facts.size = size;
    layout.facts.emplace_back(layout.bit, facts);
    layout.combined = bzip2::CombineCrc(layout.combined, facts.crc);
    layout.decompressed += size;
    layout.bit += bits;
}

// A magic by chance at `bit` (inside a block's bits): a block's or an end's.
inline void FalseMagic(Layout& layout, std::uint64_t bit, bool end) {
    Magic magic;
    magic.bit = bit;
    magic.end = end;
    magic.crc = 0x12345678;
    magic.wholeEnd = true;
    layout.magics.push_back(magic);
}

// The end of the stream, its combined CRC that of its blocks plus `crcOff`; `wholeEnd` false
// where the CRC is cut short or the padding is not zero.
inline void End(Layout& layout, std::uint32_t crcOff = 0, bool wholeEnd = true) {
    Magic magic;
    magic.bit = layout.bit;
    magic.end = true;
    magic.crc = layout.combined ^ crcOff;
    magic.wholeEnd = wholeEnd;
    layout.magics.push_back(magic);
    layout.bit = bzip2::StreamEndByte(layout.bit) * 8;
}

// The file ends here (`extraBytes` behind the last part).
inline void Finish(Layout& layout, std::uint64_t extraBytes = 0) {
    layout.fileBytes = (layout.bit + 7) / 8 + extraBytes;
    std::sort(layout.magics.begin(), layout.magics.end(),
              [](const Magic& a, const Magic& b) { return a.bit < b.bit; });
}

// The facts of each block magic in file order (false ones: never decoded).
inline std::vector<BlockFacts> FactsInOrder(const Layout& layout) {
    std::vector<BlockFacts> facts;
    for (const Magic& magic : layout.magics) {
        if (magic.end) continue;
        BlockFacts found;
        found.level = magic.level;
        for (const auto& [bit, f] : layout.facts) {
            if (bit == magic.bit) found = f;
        }
        facts.push_back(found);
    }
    return facts;
}

// Runs the chain over `layout` from bit 32 (behind the first stream header) with the band from
// `bandStart` on, `bandBytes` long (0: all the decompressed bytes behind bandStart), telling each
// block's facts only once the chain waits for it. Returns the steps, one word each:
// "P<block>@<at>", "W<block>", "X<block>" (a block magic passed over), "X" (an end magic passed
// over), "E" (a stream's end), "D" (done), then "L:<reason>" (to libbzip2) or "J:<reason>" (the
// join departs).
inline std::string Steps(const Layout& layout, std::uint64_t bandStart, std::uint64_t bandBytes = 0,
                         const std::function<void(Chain&)>& start = nullptr) {
    ChainFile file;
    file.magics = layout.magics.data();
    file.count = layout.magics.size();
    file.fileBytes = layout.fileBytes;
    file.bandStart = bandStart;
    file.bandBytes = bandBytes != 0 ? bandBytes : layout.decompressed - bandStart;
    const std::vector<BlockFacts> facts = FactsInOrder(layout);
    std::vector<bool> told(facts.size(), false);
    Chain chain;
    if (start) {
        start(chain);
    } else {
        StartChain(chain, bzip2::StreamHeaderEndBit(0), layout.magics.empty() ? 0 : facts[0].level,
                   0, 0, 0);
    }
    std::string steps;
    for (int guard = 0; guard < 1000; ++guard) {
        BlockFacts next;
        if (chain.nextBlock < facts.size()) {
            next = told[chain.nextBlock] ? facts[chain.nextBlock] : BlockFacts{};
            next.level = facts[chain.nextBlock].level;  // known before it is decoded
        }
        const ChainStep step = NextStep(chain, file, next);
        if (!steps.empty()) steps += ' ';
        switch (step.kind) {
            case ChainStep::Kind::kPlace:
                steps += "P" + std::to_string(step.block) + "@" + std::to_string(step.at);
                break;
            case ChainStep::Kind::kWait:
                steps += "W" + std::to_string(step.block);
                if (told[step.block]) return steps + " (waits again)";
                told[step.block] = true;
                break;
            case ChainStep::Kind::kPassOver:
                steps += step.isBlock ? "X" + std::to_string(step.block) : "X";
                break;
            case ChainStep::Kind::kStreamEnd:
                steps += "E";
                break;
            case ChainStep::Kind::kDone:
                EXPECT_TRUE(chain.done);
                return steps + "D";
            case ChainStep::Kind::kLibbzip2:
                return steps + "L:" + DepartureName(step.why);
            case ChainStep::Kind::kDepart:
                return steps + "J:" + DepartureName(step.why);
        }
    }
    return steps + " (no end)";
}

}  // namespace chain_testing
