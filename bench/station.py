"""A receiving station: the segments of a visible and an infrared image arrive in an incoming
directory a few seconds apart, each moved in (renamed from a directory beside it, as a receiver
does once it has written a file whole), infrared and visible in turn: infrared segment 1, GAP/2
seconds later visible segment 1, GAP/2 seconds later infrared segment 2, and so on. For each image
it measures the time from the rename of its last segment to its joined file at its place, with
velmarod-watch warming each segment as it arrives (its default) and with --no-warm, in
alternating runs (one watcher for each run, a cache of its own), on the CPUs this script is
given (the watcher and everything it runs inherit them); and velmarod's own cold join of the
visible image on the same CPUs, in a copy, between the runs.

usage: station.py VELMAROD_WATCH VELMAROD VIS_DIR IR_DIR WORK_DIR RUNS GAP
Prints one line for each run and the medians; exits 1 when a joined file differs from velmarod's
own or the watcher said anything."""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time


def segments_of(directory):
    names = sorted(name for name in os.listdir(directory) if name.endswith('.bz2'))
    return names[0][:-7], [os.path.join(directory, name) for name in names]


def watching(pid):
    """Whether the process PID holds an inotify watch (it watches the incoming directory)."""
    try:
        for fd in os.listdir('/proc/%d/fdinfo' % pid):
            with open('/proc/%d/fdinfo/%s' % (pid, fd)) as info:
                if 'inotify wd:' in info.read():
                    return True
    except OSError:
        pass
    return False


def wait_for(path, since, what):
    while not os.path.exists(path):
        if time.monotonic() - since > 120:
            sys.exit('station.py: no joined file of %s two minutes after its last segment' % what)
        time.sleep(0.001)
    return time.monotonic() - since


def station_run(watch, velmarod, sets, work, run, warm, gap):
    """One run: a watcher started on an empty incoming directory, the two images' segments moved
    in; returns {kind: seconds from its last segment's arrival to its joined file in place}."""
    incoming = os.path.join(work, 'incoming')
    stage = os.path.join(work, 'stage')
    for directory in (incoming, stage, os.path.join(work, 'cache')):
        shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(incoming)
    os.makedirs(stage)
    # The images of this run get names of their own; their segments are written beforehand.
    moves = {}
    for kind, (prefix, paths) in sets.items():
        image = 'RUN%02d_%s_%s' % (run, 'warm' if warm else 'cold', prefix)
        moves[kind] = []
        for path in paths:
            name = image + path[-7:]
            shutil.copyfile(path, os.path.join(stage, name))
            moves[kind].append((os.path.join(stage, name), os.path.join(incoming, name)))
        moves[kind + ' joined'] = os.path.join(incoming, image)
    os.sync()
    argv = [watch, '--velmarod', velmarod, '--log', os.path.join(work, 'log'),
            '--cache', os.path.join(work, 'cache')] + ([] if warm else ['--no-warm']) + [incoming]
    with open(os.path.join(work, 'watch.stderr'), 'wb') as stderr:
        watcher = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=stderr)
    try:
        started = time.monotonic()
        while not watching(watcher.pid):
            if watcher.poll() is not None or time.monotonic() - started > 60:
                sys.exit('station.py: the watcher did not start watching')
            time.sleep(0.01)
        arrival = {}
        for number in range(10):
            for kind in ('ir', 'vis'):
                time.sleep(gap / 2)
                os.rename(*moves[kind][number])
                arrival[kind] = time.monotonic()
                if number == 9 and kind == 'ir':
                    # The infrared image is complete: its joined file, before the last visible
                    # segment comes.
                    latency = {'ir': wait_for(moves['ir joined'], arrival['ir'], 'ir')}
        latency['vis'] = wait_for(moves['vis joined'], arrival['vis'], 'vis')
    finally:
        watcher.send_signal(signal.SIGTERM)
        watcher.wait()
    with open(os.path.join(work, 'watch.stderr'), 'rb') as stderr:
        said = stderr.read()
    if said:
        sys.exit('station.py: the watcher said: %s' % said.decode(errors='replace'))
    for kind in ('ir', 'vis'):
        own = os.path.join(work, 'own-' + kind)
        with open(moves[kind + ' joined'], 'rb') as joined, open(own, 'rb') as expected:
            while True:
                a, b = joined.read(1 << 20), expected.read(1 << 20)
                if a != b:
                    sys.exit('station.py: the joined file of %s differs from velmarod\'s own' % kind)
                if not a:
                    break
        os.unlink(moves[kind + ' joined'])
    return latency


def cold_join(velmarod, prefix, paths, work, keep=None):
    """velmarod's own join of the segments PATHS in a copy: its wall time (the joined file kept
    as KEEP when given)."""
    copy = os.path.join(work, 'own')
    shutil.rmtree(copy, ignore_errors=True)
    os.makedirs(copy)
    for path in paths:
        os.link(path, os.path.join(copy, os.path.basename(path)))
    env = {name: value for name, value in os.environ.items() if name != 'VELMAROD_CACHE'}
    started = time.monotonic()
    subprocess.run([velmarod, os.path.join(copy, prefix)], stderr=subprocess.DEVNULL, check=True,
                   env=env)
    seconds = time.monotonic() - started
    if keep is not None:
        os.rename(os.path.join(copy, prefix), keep)
    shutil.rmtree(copy)
    return seconds


def main(watch, velmarod, vis, ir, work, runs, gap):
    sets = {'vis': segments_of(vis), 'ir': segments_of(ir)}
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    for kind, (prefix, paths) in sets.items():
        cold_join(velmarod, prefix, paths, work, os.path.join(work, 'own-' + kind))
    results = {True: {'ir': [], 'vis': []}, False: {'ir': [], 'vis': []}}
    cold = []
    for run in range(runs):
        for warm in (True, False):
            latency = station_run(watch, velmarod, sets, work, run, warm, gap)
            for kind in ('ir', 'vis'):
                results[warm][kind].append(latency[kind])
            print('run %d, %s: joined file in place %.3f s (infrared), %.3f s (visible) after '
                  'its last segment arrived' % (run + 1, 'warming' if warm else '--no-warm',
                                                latency['ir'], latency['vis']), flush=True)
        cold.append(cold_join(velmarod, *sets['vis'], work))
        print('run %d: velmarod\'s cold join of the visible image %.3f s' % (run + 1, cold[-1]),
              flush=True)
    join = statistics.median(cold)
    print('medians of %d, %d CPUs, segments %.1f s apart:' % (runs, len(os.sched_getaffinity(0)),
                                                             gap))
    for warm in (True, False):
        print('  %-9s  infrared %.3f s   visible %.3f s (%.3f of a cold join)' % (
            'warming' if warm else '--no-warm', statistics.median(results[warm]['ir']),
            statistics.median(results[warm]['vis']),
            statistics.median(results[warm]['vis']) / join))
    print('  velmarod\'s cold join of the visible image %.3f s' % join)
    shutil.rmtree(work, ignore_errors=True)


main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]),
     float(sys.argv[7]))
