"""Latency of velmarod-watch: the ten segment files of an image arrive in an incoming directory
one a second (each copied in and closed), and the time from the close of the last one to the
joined file's appearance at its final name is measured, against velmarod's own time for the same
join. One watcher runs for all the runs, each run a new image (the segment files renamed).

usage: watch_latency.py VELMAROD_WATCH VELMAROD SEGMENT_DIR WORK_DIR RUNS
Prints one line for each run and the medians."""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time


def main(watch, velmarod, segments, work, runs):
    names = sorted(name for name in os.listdir(segments) if name.endswith('.bz2'))
    prefix = names[0][:-7]
    incoming = os.path.join(work, 'incoming')
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(incoming)

    own = []
    for run in range(runs):
        copy = os.path.join(work, 'own')
        shutil.rmtree(copy, ignore_errors=True)
        os.makedirs(copy)
        for name in names:
            shutil.copyfile(os.path.join(segments, name), os.path.join(copy, name))
        start = time.monotonic()
        subprocess.run([velmarod, os.path.join(copy, prefix)], stderr=subprocess.DEVNULL, check=True)
        own.append(time.monotonic() - start)

    watcher = subprocess.Popen([watch, '--velmarod', velmarod, '--log', os.path.join(work, 'log'),
                                incoming])
    time.sleep(1)
    latencies = []
    try:
        for run in range(runs):
            image = 'IMG_RUN%02d_' % run
            for name in names:
                time.sleep(1)
                shutil.copyfile(os.path.join(segments, name),
                                os.path.join(incoming, image + name[-7:]))
            closed = time.monotonic()
            joined = os.path.join(incoming, image)
            while not os.path.exists(joined):
                if time.monotonic() - closed > 60:
                    sys.exit('no joined file after a minute')
                time.sleep(0.002)
            latencies.append(time.monotonic() - closed)
            print('run %d: joined file %.3f s after the last segment was closed' % (
                run + 1, latencies[-1]), flush=True)
    finally:
        watcher.send_signal(signal.SIGTERM)
        watcher.wait()
    latency = statistics.median(latencies)
    join = statistics.median(own)
    print('median of %d: joined file %.3f s after the last segment was closed; velmarod alone '
          '%.3f s; the watcher\'s own delay %.3f s' % (runs, latency, join, latency - join))


main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
