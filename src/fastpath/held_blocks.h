// Blocks held: a decoded block's bytes in memory while its place is not known yet.
//
// A block decoded and sized before the chain has placed it (the combined header not assembled
// yet, or a block ahead of it not yet sized) has its bytes taken from its thread's decoder into
// memory, as many as were counted and with the decoder's check of them passed, so that its thread
// goes on to the next unit. Once the chain passes it (AdvanceChain, blocks.h), the next thread
// that looks for work writes them at their place, as a unit of its own, through the one placing
// function (placing.h). The bytes held stay within the join's budget for them (budget.h): where
// it has no room for a block, the block waits in its decoder until it is placed (blocks.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "fastpath/fast_join.h"

// Takes room for a block of `size` bytes from the budget for held bytes. False, nothing taken,
// where the budget has not that room left.
bool TakeRoomToHold(FastJoin& join, std::uint64_t size);

// Holds block `block` of segment `position`, decoded and sized at `size` bytes, room for which
// was taken (TakeRoomToHold): takes its bytes from the thread's decoder into memory, then leaves
// them held (kHeld), or writes them at once where the chain has placed the block meanwhile.
// Where they are not as many as counted or the decoder's check fails, the segment goes to
// libbzip2; where the join stopped or the block counts no more, they are let go. False where the
// memory cannot be had: nothing taken, the room given back, the block still in the decoder.
bool HoldBlock(FastJoin& join, ThreadOwn& own, int position, std::size_t block, std::uint64_t size)
    EXCLUDES(join.mutex);

// Hands out the writing of a held block that the chain has passed, if there is one (kHeldPlaced,
// then kSizedPlaced: its bytes are the unit's).
bool NextHeldBlockUnit(FastJoin& join, Unit& unit) REQUIRES(join.mutex, joinSegments);

// The unit of a held block handed out by NextHeldBlockUnit: writes its bytes at their place and
// gives their memory back; where its segment went to libbzip2 or the join stopped meanwhile, only
// the latter. Departs where the write fails.
void RunHeldBlock(FastJoin& join, int position, std::size_t block) EXCLUDES(join.mutex);

// Gives back the bytes of `block` where it holds any (a block that turned out to be none of the
// chain).
void LetGoHeld(FastJoin& join, BlockUnit& block) REQUIRES(join.mutex, joinSegments);
