#include "fastpath/fast_join.h"

bool Push(UnitList& list, const Unit& unit) {
    if (list.count == list.units.size()) return false;
    list.units[(list.first + list.count) % list.units.size()] = unit;
    ++list.count;
    return true;
}

void Depart(FastJoin& join, Departure why) {
    const MutexLock lock(join.mutex);
    DepartHolding(join, why);
}

void DepartHolding(FastJoin& join, Departure why) {
    if (!Stopped(join)) join.departure = why;
    // Set under the mutex, so that no thread misses it between its look and its wait.
    join.stop = true;
    join.changed.notify_all();
}

void FallBackToLibbzip2(FastJoin& join, int position, Departure why) {
    SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    // Once the join departed, nothing more is handed over (a stopped thread's cut-short block is
    // no refusal).
    if (Stopped(join) || !ByBlocks(segment.state)) return;
    segment.state = SegmentState::kToLibbzip2;
    segment.toLibbzip2 = why;
    // Its bytes are libbzip2's from here on: none of them goes to its entry.
    segment.entry.failed = true;
    if (join.assembled) Push(join.next, {UnitKind::kLibbzip2Band, position, 0});
    join.changed.notify_all();
}

void NoteHeld(FastJoin& join) {
    const std::size_t room = join.heldRoom.load();
    const std::size_t used = room < join.heldBudget ? join.heldBudget - room : 0;
    std::size_t most = join.mostHeld.load();
    while (used > most && !join.mostHeld.compare_exchange_weak(most, used)) {
    }
}
