"""Writes a segment file with a bzip2 block that is an exact repetition, for bench/bench.sh
compressors: `repeated_segment.py CONTENT OUTPUT`. CONTENT is a segment's decompressed content;
its header is kept and its image bytes are replaced by a short period repeated, as many bytes as
before, and the whole is compressed with `bzip2 -9`.

The period is a run of four equal bytes and one other: bzip2's first run-length stage makes six
bytes of every five, so that a block of 900 kB holds some 750 kB of image bytes and the infrared
segments hold one such block whole, behind the block that ends the header. That block is an exact
repetition only where the stage's output splits into whole periods, which depends on where the
block before it ended: each rotation of the period is tried until `bzip2recover`, which writes
each block as a stream of its own, shows a full block (at least 899,981 bytes before the BWT, as
`bzip2 -9` fills them) that is one period repeated. Exits 1 when no rotation gives one."""
import os
import re
import subprocess
import sys
import tempfile

PERIOD = b'\x0a\x0a\x0a\x0a\x0b'
FULL_BLOCK = 899981


def first_stage(data):
    """The bytes of a block before its BWT: runs of 4 to 255 equal bytes as four of them and a
    count of the further ones."""
    def run(match):
        byte, length, out = match.group(1), len(match.group(0)), b''
        while length >= 4:
            take = min(length, 255)
            out += byte * 4 + bytes([take - 4])
            length -= take
        return out + byte * length
    return re.sub(rb'(.)\1{3,}', run, data, flags=re.DOTALL)


def repetition(block):
    """The length of the shortest period that `block` is an exact repetition of, or None."""
    period = (block + block).find(block, 1)
    return period if period < len(block) else None


def repeated_blocks(compressed, scratch):
    """For each block of the bzip2 file `compressed`: its bytes before the BWT, and the period
    that they repeat exactly (or None)."""
    path = os.path.join(scratch, 'segment.bz2')
    with open(path, 'wb') as out:
        out.write(compressed)
    subprocess.run(['bzip2recover', path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    pieces = sorted(name for name in os.listdir(scratch) if name.startswith('rec'))
    blocks = []
    for name in pieces:
        decoded = subprocess.run(['bzip2', '-dc', os.path.join(scratch, name)],
                                 stdout=subprocess.PIPE, check=True).stdout
        stage = first_stage(decoded)
        blocks.append((len(stage), repetition(stage)))
        os.unlink(os.path.join(scratch, name))
    return blocks


def main(content_path, output_path):
    with open(content_path, 'rb') as f:
        content = f.read()
    header = int.from_bytes(content[4:8], 'big')
    if len(content) < 8 or header > len(content):
        sys.exit('repeated_segment.py: %s holds no header' % content_path)
    image = len(content) - header
    with tempfile.TemporaryDirectory() as scratch:
        for rotation in range(len(PERIOD)):
            period = PERIOD[rotation:] + PERIOD[:rotation]
            data = content[:header] + (period * (image // len(period) + 1))[:image]
            compressed = subprocess.run(['bzip2', '-9', '-c'], input=data, stdout=subprocess.PIPE,
                                        check=True).stdout
            blocks = repeated_blocks(compressed, scratch)
            for number, (size, repeats) in enumerate(blocks, 1):
                if size >= FULL_BLOCK and repeats is not None:
                    with open(output_path, 'wb') as out:
                        out.write(compressed)
                    print('block %d of %d: %d bytes, a period of %d bytes repeated'
                          % (number, len(blocks), size, repeats))
                    return
    sys.exit('repeated_segment.py: no block of %s is an exact repetition' % content_path)


if len(sys.argv) != 3:
    sys.exit('usage: repeated_segment.py CONTENT OUTPUT')
main(sys.argv[1], sys.argv[2])
