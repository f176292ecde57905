"""Runs a command and prints its wall time and the CPU time (user and system) of every process
it waited for, in seconds: `cpu_time.py COMMAND...`. With `--each PROGRAM DIR`, runs PROGRAM once
for each image in DIR (prefixes of files PREFIX001.bz2 ...), one after the other, with
VELMAROD_THREADS=1, as the reference of what joining them costs without a front end."""
import os
import resource
import subprocess
import sys
import time


def main(args):
    start = time.monotonic()
    if args[0] == '--each':
        program, folder = args[1], args[2]
        prefixes = sorted({name[:-7] for name in os.listdir(folder) if name.endswith('.bz2')})
        environment = dict(os.environ, VELMAROD_THREADS='1')
        for prefix in prefixes:
            subprocess.run([program, os.path.join(folder, prefix)], env=environment,
                           stderr=subprocess.DEVNULL, check=True)
        for prefix in prefixes:
            os.unlink(os.path.join(folder, prefix))
    else:
        subprocess.run(args, stdout=subprocess.DEVNULL, check=True)
    wall = time.monotonic() - start
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    print('%.3f %.3f' % (wall, usage.ru_utime + usage.ru_stime))


main(sys.argv[1:])
