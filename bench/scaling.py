#!/usr/bin/env python3
"""The wall time that velmarod's fast path would reach on 1 to 64 cores, from the measured CPU time
of every unit of work of a join on this machine, beside lbzip2's best case on as many cores.

Usage: bench/scaling.py TRACE LBZIP2_SECONDS [--cores 1,2,4,8,16,32,64] [--name NAME]

TRACE is what velmarod_traced wrote (VELMAROD_TRACE=TRACE velmarod_traced PREFIX) for one join:
the CPU time of each unit of work (a segment's header, each piece of the scan of its file for the
magics, the start of its band, each block: its decoding, the count of its bytes and the taking and writing of
them, a fill band, a segment joined whole with libbzip2). LBZIP2_SECONDS is the CPU time of
`lbzip2 -d -n 1` on the same files.

The schedule is replayed as the fast path runs it (src/fastpath/schedule.cc, blocks.cc): as many
threads as the memory plan lets run for the cores asked for; each takes the next unit: headers
first, in the order they were queued, then the pieces of the scans (of the first segment with
pieces left; a file's blocks are made once its last piece is scanned), then the start of each band
once every header is in (and whole segments for libbzip2), then the blocks (of every scanned file, while headers are still
read), the segment with the fewest handed out first, then the fill bands. A block is decoded; its bytes are counted, unless its place is known already
and no block behind it is handed out (its size is then known once its bytes are taken); its size
goes to its segment's chain; where the chain has not reached it yet (every block before it sized,
and its band started), its bytes are taken into memory and its thread goes on (held_blocks.h: the
take less its writes), and once the chain has reached it the next thread to look for work writes
them (the trace's writes), before any new block is handed out; where the chain had reached it,
its bytes are taken and written at once. (The budget for held bytes is taken as enough: it grows
by room for a 900 kB block with each further thread; where it is spent, the code waits as a
block did before.) A header's thread reads the
records, then, where every header has a thread, waits for the combined header and writes the rest
of its block itself; else it takes that rest into memory at once (the budget is taken as enough).
Each unit takes the CPU time it took in the trace: the cores are taken as independent (memory
bandwidth, shared caches and the cost of starting threads are left aside).

The ideal on N cores is the larger of the join's least CPU time (every unit once, no block
counted before its bytes are taken) divided by N, and the longest chain of units that must run in
order (ideal_chain: the header blocks, all decoded before the combined header is known, then a
band's start and the bytes taken; or a file's longest scan piece, then a block's decoding, count and bytes); the
line above the table says which chain it is. A replayed wall time close to the ideal says that the
schedule wastes no core; where the ideal is the chain, more cores cannot help.

lbzip2's best case on N cores: its CPU time on one thread divided by the smaller of N and the
number of bzip2 blocks, since no one splits a block.
"""

import argparse
import heapq
import sys
from collections import defaultdict

def planned_threads(plan, asked, units):
    """The threads that the memory plan (src/fastpath/budget.h) runs for `asked` and `units` units
    of work: no more than the units, nor than `plan` (the trace's line "plan": the threads it runs
    for 1, 2 .. 256 asked for, with work for all; the tool asks for 256 at most)."""
    return max(1, min(units, plan[min(asked, len(plan)) - 1]))


def read_trace(path):
    """Units by kind: {('scan', p): seconds, ...} (a scan's: all its pieces'), headers {p: [records,
    rest]}, blocks {(p, k): [decode, count, take, write (within take)]}, the memory plan's threads
    for 1, 2 .. asked for, and each file's scan pieces {p: [seconds of piece 0, 1 ..]}."""
    units = {}
    pieces = defaultdict(dict)
    plan = None
    headers = defaultdict(lambda: [0.0, 0.0])
    blocks = defaultdict(lambda: [0.0, 0.0, 0.0, 0.0])
    header = None
    with open(path) as trace:
        for line in trace:
            fields = line.rstrip('\n').split('\t')
            if fields[0] == 'join':
                header = dict(zip(fields[0::2], fields[1::2]))
                continue
            if fields[0] == 'plan':
                plan = [int(threads) for threads in fields[1:]]
                continue
            if fields[0] in ('departure', 'tolibbzip2'):
                continue
            phase, kind, segment, block, nanoseconds = fields[:5]
            key = (int(segment), int(block))
            seconds = int(nanoseconds) / 1e9
            if kind == 'block':
                index = {'decode': 0, 'count': 1, 'take': 2, 'write': 3}.get(phase)
                if index is not None:
                    blocks[key][index] += seconds
            elif kind == 'header':
                index = {'decode': 0, 'take': 1}.get(phase)
                if index is not None:
                    headers[key[0]][index] += seconds
            elif phase == 'unit':
                units[(kind, key[0])] = units.get((kind, key[0]), 0.0) + seconds
                if kind == 'scan':
                    pieces[key[0]][key[1]] = pieces[key[0]].get(key[1], 0.0) + seconds
    if header is None:
        sys.exit('%s: not a trace of velmarod_traced' % path)
    if header.get('join') != 'fast':
        sys.exit('%s: that join was handed back to the reference' % path)
    if not plan:
        sys.exit('%s: a trace without the memory plan (an older velmarod_traced?)' % path)
    return units, dict(headers), dict(blocks), plan, {p: [t for _, t in sorted(ts.items())]
                                                      for p, ts in pieces.items()}


def simulate(units, headers, blocks, threads, pieces):
    """The wall time of the join's units on `threads` threads, as the fast path schedules them,
    each file scanned in `pieces` (read_trace)."""
    segments = sorted(headers)
    bands = sorted({p for (kind, p) in units if kind in ('fill', 'start', 'libbzip2')} | set(segments))
    by_segment = defaultdict(list)
    for (p, k) in sorted(blocks):
        by_segment[p].append(k)

    first = [('header', p) for p in segments]
    nxt, last = [], []
    header_done, scanned, created, started = set(), set(), set(), set()
    to_scan = {}  # segment -> its scan's pieces not handed out yet
    pieces_left = {p: len(pieces.get(p, [0.0])) for p in segments}  # not scanned yet
    held = set()  # blocks whose bytes are held, their place not known yet
    dispatched = defaultdict(int)
    sized = defaultdict(set)
    headers_left = len(segments)
    now = 0.0
    events = []  # (time, sequence, worker, step)
    may_wait = {}  # segment -> whether its header's thread waits with the rest of its block
    waiting = {}  # worker -> (segment, block): a block waiting for its place
    resting = {}  # worker -> segment: a header's thread waiting for the combined header
    idle = set(range(threads))
    sequence = 0

    def reached(p, k):
        if p not in started:
            return False
        return all(j in sized[p] for j in by_segment[p] if j < k)

    def next_unit():
        if first:
            return first.pop(0)
        for p in sorted(to_scan):  # a piece of the first file with pieces left
            if to_scan[p]:
                return ('scan', p, to_scan[p].pop(0))
        if nxt:
            return nxt.pop(0)
        for (p, k) in sorted(held):  # a held block that the chain has reached is written first
            if reached(p, k):
                held.discard((p, k))
                return ('held', p, k)
        ready = [p for p in by_segment if p in created and dispatched[p] < len(by_segment[p])]
        if ready:
            p = min(ready, key=lambda q: (dispatched[q], q))
            k = by_segment[p][dispatched[p]]
            dispatched[p] += 1
            return ('block', p, k)
        if last:
            return last.pop(0)
        return None

    def create(p):
        # A segment's blocks are made once its file is scanned, its header read or not (the
        # header's own block is the header unit's).
        if p in scanned:
            created.add(p)

    def schedule(worker, seconds, step):
        nonlocal sequence
        sequence += 1
        heapq.heappush(events, (now + seconds, sequence, worker, step))

    def start(worker, unit):
        kind = unit[0]
        if kind == 'header':
            to_scan[unit[1]] = list(range(pieces_left[unit[1]]))  # once the file is open
            # Then, before the records are read: where every header is handed out already (or
            # has a thread of its own), the rest of the block will wait for the combined header in
            # the decoder; else it will be held (taken at once).
            may_wait[unit[1]] = threads >= len(segments) or not any(u[0] == 'header' for u in first)
            schedule(worker, headers[unit[1]][0], ('header', unit[1]))
        elif kind == 'block':
            schedule(worker, blocks[(unit[1], unit[2])][0], ('decoded', unit[1], unit[2]))
        elif kind == 'held':
            schedule(worker, blocks[(unit[1], unit[2])][3], ('written', unit[1], unit[2]))
        elif kind == 'scan':
            _, p, i = unit
            schedule(worker, pieces[p][i] if p in pieces else 0.0, unit)
        else:
            schedule(worker, units.get(unit, 0.0), unit)

    def finish(worker, step):
        nonlocal headers_left
        kind = step[0]
        if kind == 'header':
            p = step[1]
            header_done.add(p)
            create(p)
            headers_left -= 1
            if headers_left == 0:
                for p in bands:
                    if ('fill', p) in units:
                        last.append(('fill', p))
                    elif ('libbzip2', p) in units:
                        nxt.append(('libbzip2', p))
                    else:
                        nxt.append(('start', p))
            if may_wait[p]:
                resting[worker] = p
            else:
                schedule(worker, headers[p][1], ('rest', p))
            return
        elif kind == 'scan':
            pieces_left[step[1]] -= 1
            if pieces_left[step[1]] == 0:  # the last piece: the file's blocks are made
                scanned.add(step[1])
                create(step[1])
        elif kind == 'start':
            started.add(step[1])
        elif kind == 'decoded':
            # Its size is counted first unless its place is known and no block behind it is
            # handed out yet (the bytes taken then count it).
            _, p, k = step
            later = by_segment[p].index(k) + 1 < dispatched[p]
            if not reached(p, k) or later:
                schedule(worker, blocks[(p, k)][1], ('counted', p, k))
                return
            waiting[worker] = (p, k)
            return
        elif kind == 'counted':
            _, p, k = step
            sized[p].add(k)
            if not reached(p, k):  # its bytes are taken into memory, and its thread goes on
                schedule(worker, blocks[(p, k)][2] - blocks[(p, k)][3], ('held', p, k))
                return
            waiting[worker] = (p, k)
            return  # the worker waits for its place, then takes the bytes
        elif kind == 'held':
            _, p, k = step
            if reached(p, k):  # reached while its bytes were taken: its thread writes them
                schedule(worker, blocks[(p, k)][3], ('written', p, k))
                return
            held.add((p, k))
        elif kind == 'written':
            pass
        elif kind == 'taken':
            _, p, k = step
            sized[p].add(k)  # where it was not counted before
        idle.add(worker)

    while True:
        # Headers' threads write their rest once the header is assembled; waiting blocks whose
        # place is known take their bytes; idle workers take units (held blocks' writes among
        # them).
        if headers_left == 0:
            for worker, p in list(resting.items()):
                del resting[worker]
                schedule(worker, headers[p][1], ('rest', p))
        for worker, (p, k) in list(waiting.items()):
            if reached(p, k):
                del waiting[worker]
                schedule(worker, blocks[(p, k)][2], ('taken', p, k))
        for worker in sorted(idle):
            unit = next_unit()
            if unit is None:
                break
            idle.discard(worker)
            start(worker, unit)
        if not events:
            break
        now, _, worker, step = heapq.heappop(events)
        finish(worker, step)
    if waiting or resting or held:
        sys.exit('the replay ended with work waiting: %s %s' % (waiting, resting))
    return now


def ideal_chain(units, headers, blocks, pieces):
    """The longest chain of work that must run in order, on as many cores as there are units:
    every header's block is decoded (all at once) before the combined header is known, which every
    band's start, the rest of each header's block, the fill bands and the segments joined whole
    with libbzip2 wait for; a block is decoded once its file is scanned (its pieces at once), and its bytes are taken
    once it is decoded, its band started and every block before it in its segment sized (decoded
    and counted). Returns (seconds, what bounds it)."""
    if not headers:
        return 0.0, 'nothing'
    headers_in, slowest = max((h[0], p) for p, h in headers.items())
    best = (headers_in, "segment %d's header block (%.1f ms)" % (slowest + 1, headers_in * 1e3))
    def longer(seconds, what):
        nonlocal best
        if seconds > best[0]:
            best = (seconds, what)
    header_chain = "segment %d's header block (%.1f ms), then " % (slowest + 1, headers_in * 1e3)
    for p, (_, rest) in headers.items():
        longer(headers_in + rest, header_chain + 'the rest of segment %d\'s header block' % (p + 1))
    for (kind, p), seconds in units.items():
        if kind in ('fill', 'libbzip2'):
            longer(headers_in + seconds, header_chain + '%s of band %d (%.1f ms)' %
                   ('the fill' if kind == 'fill' else 'the segment joined by libbzip2', p + 1,
                    seconds * 1e3))
    by_segment = defaultdict(list)
    for (p, k) in sorted(blocks):
        by_segment[p].append(k)
    for p, ks in by_segment.items():
        scanned = max(pieces.get(p, [0.0]))
        started = headers_in + units.get(('start', p), 0.0)
        sized = started  # when the sizes of all blocks so far are known, and the band started
        sized_by = header_chain + 'the start of band %d' % (p + 1)
        for k in ks:
            decode, count, take = blocks[(p, k)][:3]
            decoded = scanned + decode
            begin, by = (decoded, "segment %d's longest scan piece (%.1f ms), block %d's decoding (%.1f ms)" %
                         (p + 1, scanned * 1e3, k, decode * 1e3)) if decoded > sized else (sized, sized_by)
            longer(begin + take, by + ', block %d\'s bytes taken' % k)
            if decoded + count > sized:
                sized, sized_by = decoded + count, (
                    "segment %d's longest scan piece (%.1f ms), block %d's decoding and count (%.1f ms)" %
                    (p + 1, scanned * 1e3, k, (decode + count) * 1e3))
    return best


def least_cpu(units, headers, blocks):
    """All units' CPU time, as little as the join can take: every unit once, no block counted
    before its bytes are taken (counts are the schedule's own cost)."""
    return (sum(units.values()) + sum(sum(h) for h in headers.values()) +
            sum(b[0] + b[2] for b in blocks.values()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('trace')
    parser.add_argument('lbzip2_seconds', type=float)
    parser.add_argument('--cores', default='1,2,4,8,16,32,64')
    parser.add_argument('--name', default='')
    args = parser.parse_args()
    units, headers, blocks, plan, pieces = read_trace(args.trace)
    bzip2_blocks = len(blocks) + len(headers)
    cpu = (sum(units.values()) + sum(sum(h) for h in headers.values()) +
           sum(sum(b[:3]) for b in blocks.values()))
    work_units = (len(units) - len(pieces) + sum(len(ts) for ts in pieces.values()) + len(headers) +
                  len(blocks))
    print('%s: %d units of work, %.3f s of CPU in all; %d bzip2 blocks; lbzip2 -d -n 1: %.3f s'
          % (args.name or args.trace, work_units, cpu, bzip2_blocks, args.lbzip2_seconds))
    least = least_cpu(units, headers, blocks)
    chain, bound_by = ideal_chain(units, headers, blocks, pieces)
    print('  least CPU %.3f s; longest chain %.4f s: %s' % (least, chain, bound_by))
    print('%6s %8s %12s %12s %9s %14s %7s' % ('cores', 'threads', 'velmarod s', 'ideal s',
                                            '/ideal', 'lbzip2 best s', 'ratio'))
    for cores in (int(c) for c in args.cores.split(',')):
        threads = planned_threads(plan, cores, work_units)
        wall = simulate(units, headers, blocks, threads, pieces)
        best = args.lbzip2_seconds / min(cores, bzip2_blocks)
        ideal = max(least / cores, chain)
        print('%6d %8d %12.4f %12.4f %9.3f %14.4f %7.3f%s' % (
            cores, threads, wall, ideal, wall / ideal, best, wall / best,
            '  (the chain)' if chain >= least / cores else ''))


if __name__ == '__main__':
    main()
