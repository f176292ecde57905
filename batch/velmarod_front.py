# The part that velmarod's front ends (velmarod-batch and velmarod-watch) share: the command
# line (one parser, one way of reporting a usage error), finding the velmarod program, the walk
# that finds images under a directory, the names of segment files, joining one image with
# velmarod and putting the joined file into place, the lines of the job log, and the version.
#
# Joining one image takes three steps, so that a front end may run them on different machines or
# look at the segment files in between:
#   Dir.beneath(top, path)  opens the directory of the joined file, following no link below TOP;
#   Workdir(dir, kind)      makes a private working directory in it, held open by a descriptor;
#   join_in(workdir, ...)   velmarod joins the image as WORKDIR/j, through links named like the
#                           segment files, run in WORKDIR by its descriptor;
#   place(workdir, ...)     checks that the joined file may go to its name (refusal), flushes it,
#                           renames it there relative to both directories' descriptors and
#                           flushes the directory: only then may the front end log it.
#
# Run as a program (`python3 -c SOURCE MODE INDEX SOURCE_PREFIX WORKDIR INODE ...`), it is the job
# that velmarod-batch hands to GNU parallel: it joins a group of images one after the other and
# prints one line for each: INDEX <tab> STATUS <tab> MESSAGE. It then needs nothing but this file
# and Python's standard library, so that it can run on any host that GNU parallel reaches.
#
# File names come from the archive, not from the user: they are only ever passed as arguments,
# never evaluated. In the log, backslash, tab, carriage return and newline in a name are written
# as \\, \t, \r and \n.

import argparse
import errno
import os
import re
import secrets
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

SEGMENT_SUFFIXES = tuple('0%02d.bz2' % number for number in range(1, 11))
# Working directories of the front ends start so; discovery never looks into one.
WORK_DIR_STARTS = ('.velmarod-batch.', '.velmarod-watch.')
# The joined file's name in a working directory; its links are JOINED001.bz2 ... JOINED010.bz2.
JOINED = 'j'

LOG_HEADER = ('# velmarod-batch log: time, exit status of velmarod (- when it did not run), '
              'prefix, message; tab-separated, \\ tab CR newline in names as \\\\ \\t \\r \\n; '
              'the last line of a prefix counts\n')

# The process id of the velmarod of the join in progress, for a signal handler that must stop
# it.
running = None


class UsageError(Exception):
    """A usage error: reported by run_main as 'PROGRAM: MESSAGE' and a hint, exit status 2."""


def err(text):
    """Writes TEXT (a str, names as they are) to standard error at once."""
    try:
        sys.stderr.buffer.write(os.fsencode(text))
        sys.stderr.buffer.flush()
    except OSError:
        pass


def run_main(me, main):
    """Runs MAIN() as a front end's program: its return value is the exit status; a usage error
    is reported on standard error with a hint to --help, exit status 2."""
    try:
        status = main()
    except UsageError as error:
        err('%s: %s\n' % (me, error))
        err("Try '%s --help'.\n" % me)
        status = 2
    try:
        sys.stdout.flush()
    except OSError:
        status = status or 1
    sys.exit(status)


class _Show(argparse.Action):
    """An option that prints a text on standard output and ends the program (--help,
    --version)."""

    def __init__(self, option_strings, dest, text, **kwargs):
        super().__init__(option_strings, dest, nargs=0, **kwargs)
        self.text = text

    def __call__(self, parser, namespace, values, option_string=None):
        sys.stdout.buffer.write(os.fsencode(self.text))
        sys.stdout.flush()
        sys.exit(0)


class _Parser(argparse.ArgumentParser):
    """argparse with the front ends' own messages: every error is a UsageError."""

    def error(self, message):
        words = self.given
        if message.startswith('unrecognized arguments: '):
            unknown = [word for word in message.split(': ', 1)[1].split(' ')
                       if word.startswith('-')]
            raise UsageError('unknown option %s' % (unknown or ['?'])[0])
        found = re.match(r'argument (\S+): expected one argument$', message)
        if found:
            spellings = found.group(1).split('/')
            given = [word for word in words if word in spellings]
            raise UsageError('option %s needs a value' % (given or spellings)[-1])
        found = re.match(r"argument (\S+): ignored explicit argument '.*'$", message)
        if found:
            raise UsageError('unknown option %s' % next(
                (word for word in words if word.split('=', 1)[0] in found.group(1).split('/')),
                found.group(1)))
        raise UsageError(message)


def parser(me, usage, script):
    """The command line parser of a front end named ME, with USAGE for --help, the version for
    --version (found from SCRIPT's place), and the options that both front ends take: --out,
    --log, --velmarod and the directories. Options may stand among the directories; -- ends
    them."""
    here = os.path.dirname(os.path.realpath(script))
    parse = _Parser(prog=me, add_help=False, allow_abbrev=False)
    parse.add_argument('-h', '--help', action=_Show, text=usage)
    parse.add_argument('--version', action=_Show, text='%s %s\n' % (me, version(here)))
    parse.add_argument('-o', '--out')
    parse.add_argument('--log')
    parse.add_argument('--velmarod')
    parse.add_argument('dirs', nargs='*')
    return parse


def parse_args(parse, argv):
    """The options of ARGV by the parser PARSE (see parser); raises UsageError, also when no
    directory is given."""
    parse.given = argv
    opts = parse.parse_intermixed_args(argv)
    if not opts.dirs:
        raise UsageError('no directory given')
    return opts


def check_dirs(dirs):
    """Raises UsageError when one of DIRS is no directory."""
    for given in dirs:
        if not os.path.isdir(given):
            raise UsageError("not a directory: '%s'" % given)


def find_velmarod(given, me, script):
    """The absolute path of the velmarod program to run: GIVEN (a path, or a name looked up on
    PATH) when not None, else the velmarod installed beside SCRIPT, else velmarod on PATH.
    Raises UsageError when there is none."""
    found = find_program(given, 'velmarod', script)
    if found is None:
        if given is not None:
            raise UsageError("velmarod not found: '%s'" % given)
        raise UsageError('velmarod not found beside %s or on PATH (name it with --velmarod)' % me)
    return found


def find_program(given, name, *besides):
    """The absolute path of the program NAME: GIVEN (a path, or a name looked up on PATH) when
    not None, else the one installed beside the first of the programs BESIDES that has one,
    else NAME on PATH; None when there is none."""
    if given is not None:
        found = shutil.which(given)
        return None if found is None else os.path.abspath(found)
    for program in besides:
        beside = os.path.join(os.path.dirname(os.path.abspath(program)), name)
        if os.path.isfile(beside) and os.access(beside, os.X_OK):
            return beside
    found = shutil.which(name)
    return None if found is None else os.path.abspath(found)


def find_images(top, on_error, on_dir=None):
    """The images under the directory TOP: {prefix: [paths of its segment files]}, a prefix
    being a segment file's path without its suffix 0NN.bz2. Segment files are regular files or
    symbolic links to them; symbolic links to directories are not followed, and working
    directories of the front ends are not searched. ON_ERROR(path, reason) is called for each
    directory that cannot be read, ON_DIR(path), when given, for each directory searched, top
    down in the order of their listings (as os.walk does). The tree is walked in a loop, not by
    recursion as os.walk does in this Python: a tree nested deeper than the interpreter's
    recursion limit, which anyone who may make directories in it can make, is walked like any
    other."""
    images = {}
    stack = [top]
    while stack:
        path = stack.pop()
        try:
            with os.scandir(path) as listing:
                entries = list(listing)
        except OSError as error:
            on_error(path, error.strerror)
            continue
        if on_dir is not None:
            on_dir(path)
        below = []
        for entry in entries:
            try:
                is_dir = entry.is_dir(follow_symlinks=False)
            except OSError:
                is_dir = False
            if is_dir:
                if not is_work_dir(entry.name):
                    below.append(entry.path)
            elif segment_number(entry.name) and os.path.isfile(entry.path):
                images.setdefault(entry.path[:-7], []).append(entry.path)
        stack.extend(reversed(below))
    return images


def segment_number(name):
    """Returns the segment number (1 to 10) of a file name PREFIX001.bz2 ... PREFIX010.bz2 with
    a prefix of at least one character, else 0."""
    if len(name) > 7 and name[-7:] in SEGMENT_SUFFIXES:
        return int(name[-6:-4])
    return 0


def is_work_dir(name):
    """True when NAME is the name of a front end's working directory."""
    return name.startswith(WORK_DIR_STARTS)


def process_start(pid):
    """The start time of the process PID, in clock ticks since the machine's boot, or None when
    there is no such process (or no /proc to ask)."""
    try:
        with open('/proc/%d/stat' % pid, 'rb') as stat:
            return int(stat.read().rsplit(b')', 1)[1].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def work_name(kind):
    """A fresh name for a working directory or a temporary file of the front end KIND ('batch'
    or 'watch'): .velmarod-KIND.PID.START.HOST.RANDOM, where PID and START are this process's id
    and start time and HOST this machine's name, so that a later run can tell whether the
    process that made it is gone (see made_by_gone_run)."""
    pid = os.getpid()
    return '.velmarod-%s.%d.%d.%s.%s' % (kind, pid, process_start(pid) or 0, socket.gethostname(),
                                         secrets.token_hex(4))


def made_by_gone_run(name):
    """True when NAME, a name made by work_name (with or without its leading dot, or with .jobs
    appended), was made by a process of this machine that has ended: no process has its id, or
    the one that has it started at another time. Names of other machines, of an older form, or
    read where there is no /proc, are never judged gone."""
    parts = name.lstrip('.').removesuffix('.jobs').split('.')
    if len(parts) < 5 or not parts[1].isdigit() or not parts[2].isdigit():
        return False
    if '.'.join(parts[3:-1]) != socket.gethostname() or process_start(os.getpid()) is None:
        return False
    return process_start(int(parts[1])) != int(parts[2])


def escape(text):
    """TEXT with backslash, tab, carriage return and newline escaped: one name per line."""
    return (text.replace('\\', '\\\\').replace('\t', '\\t').replace('\r', '\\r')
            .replace('\n', '\\n'))


def log_line(status, prefix, message, extra=None):
    """One line of the job log, as bytes: time, status, escaped prefix, message, and EXTRA as a
    fifth field when given (velmarod-watch's record of the segments joined)."""
    stamp = time.strftime('%Y-%m-%dT%H:%M:%S')
    fields = [stamp, str(status), escape(prefix), message] + ([] if extra is None else [extra])
    return os.fsencode('\t'.join(fields) + '\n')


def read_log(path):
    """The last line that the log at PATH has for each escaped prefix, as {prefix: (status,
    fifth field or None)} ({} when it cannot be read). Comment lines and lines that are not
    records are passed over."""
    last = {}
    try:
        with open(path, 'rb') as log:
            for raw in log:
                fields = os.fsdecode(raw.rstrip(b'\n')).split('\t')
                if len(fields) >= 3 and not fields[0].startswith('#') and fields[2]:
                    last[fields[2]] = (fields[1], fields[4] if len(fields) > 4 else None)
    except OSError:
        pass
    return last


class LogFile:
    """An open job log, appended to line by line. A line that cannot be written whole is cut back
    out of the file, so that the log never holds half a line; the failures are counted in
    `failed`, the first reason in `error`."""

    def __init__(self, path):
        """Opens (creates) the log at PATH and writes its header when it is empty; raises OSError
        when it cannot be opened or written."""
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o666)
        self.failed = 0
        self.error = None
        size = os.fstat(self.fd).st_size
        if size == 0:
            self._write_all(os.fsencode(LOG_HEADER))
        else:
            with open(path, 'rb') as log:
                log.seek(size - 1)
                if log.read(1) != b'\n':
                    # A line cut off by an earlier run that was killed: the next starts anew.
                    self._write_all(b'\n')

    def _write_all(self, data):
        size = os.fstat(self.fd).st_size
        try:
            if os.write(self.fd, data) != len(data):
                raise OSError(28, os.strerror(28))
        except OSError:
            try:
                os.ftruncate(self.fd, size)
            except OSError:
                pass
            raise

    def write(self, line):
        """Appends LINE (bytes, one whole line); returns False when it could not be written."""
        try:
            self._write_all(line)
            return True
        except OSError as error:
            self.failed += 1
            self.error = self.error or error.strerror
            return False

    def close(self):
        os.close(self.fd)


def velmarod_message(status, stderr):
    """The message of a velmarod run for the log: the first line of its standard error, tabs as
    spaces, carriage returns dropped; when it printed nothing, what ended it."""
    message = os.fsdecode(stderr).split('\n', 1)[0].replace('\t', ' ').replace('\r', '')
    if message:
        return message
    if isinstance(status, int) and status > 128:
        return '(killed by signal %d)' % (status - 128)
    return '(no message)'


# Where a join works, and why so. The joined file must get to its name by a rename in one file
# system, so velmarod writes it in a working directory inside the joined file's own directory.
# That directory is often writable by others (velmarod-watch's incoming directory, which the
# uploaders write; an archive shared by a group). The working directory is therefore private:
# made with mode 0700 and owned by this user, nobody else can enter it, list it or put anything in
# it, so that velmarod may open its output there by name. What others can still do is rename it
# (within its parent) and put a directory or link of their own at its name: so after it was made
# it is only ever reached through its descriptor, never by its path again. velmarod is run in it
# by that descriptor (fchdir), its links are made and removed relative to it, the joined file is
# opened in it without following links and checked to be a regular file of ours, and renamed to
# its name relative to the descriptors of both directories; the joined file's directory itself is
# opened below the tree that the user named without following any link (Dir.beneath). A working
# directory that was renamed meanwhile is found again by its inode when it is removed.

_DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


class Dir:
    """An open directory: `fd`, its descriptor, and `path`, the path it was opened by (for
    messages and for comparing names; it is never opened by it again)."""

    def __init__(self, fd, path):
        self.fd = fd
        self.path = path

    @classmethod
    def beneath(cls, top, path, make=False):
        """Opens the directory PATH, which is TOP or a directory below it, following no symbolic
        link below TOP (TOP, which the user named, is followed). With MAKE, directories missing
        below TOP are made. Raises OSError (ELOOP or ENOTDIR where a link or a file stands in the
        way)."""
        top = top.rstrip('/') or '/'
        if path.rstrip('/') != top and not path.startswith(top.rstrip('/') + '/'):
            raise OSError(errno.EINVAL, 'not below %s' % top)
        fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            for part in path[len(top):].split('/'):
                if part in ('', '.'):
                    continue
                if part == '..':
                    raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))
                if make:
                    try:
                        os.mkdir(part, 0o777, dir_fd=fd)
                    except FileExistsError:
                        pass
                below = os.open(part, _DIR_FLAGS, dir_fd=fd)
                os.close(fd)
                fd = below
        except BaseException:
            os.close(fd)
            raise
        return cls(fd, path.rstrip('/') or '/')

    @classmethod
    def child(cls, parent, name):
        """Opens the directory NAME in PARENT (a Dir), following no link. Raises OSError."""
        return cls(os.open(name, _DIR_FLAGS, dir_fd=parent.fd), os.path.join(parent.path, name))

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


class NotOurs(OSError):
    """A working directory or joined file that is not the one this front end made."""

    def __init__(self, what):
        super().__init__(errno.EPERM, '%s is not the one made for it' % what)


def _check_ours(fd, what, inode=None):
    """Raises NotOurs unless the open directory FD is a directory of this user that nobody else
    may enter (and has the inode number INODE, when given)."""
    info = os.fstat(fd)
    if (not stat.S_ISDIR(info.st_mode) or info.st_uid != os.geteuid()
            or info.st_mode & 0o077 or (inode is not None and info.st_ino != inode)):
        raise NotOurs(what)


class Workdir(Dir):
    """A private working directory (mode 0700), held open: `fd` and `path` as a Dir, `name` its
    name in `parent` (the Dir it was made in; None for one adopted)."""

    def __init__(self, parent, kind, name=None):
        """Makes a working directory in PARENT (a Dir), named NAME or, by default, a fresh name of
        the front end KIND (see work_name). Raises OSError."""
        name = name or work_name(kind)
        os.mkdir(name, 0o700, dir_fd=parent.fd)
        try:
            fd = os.open(name, _DIR_FLAGS, dir_fd=parent.fd)
        except OSError:
            raise NotOurs('the working directory')
        try:
            # The umask may have taken the owner's rights; no one else's are left.
            os.fchmod(fd, 0o700)
            _check_ours(fd, 'the working directory')
            if os.listdir(fd):
                raise NotOurs('the working directory')
        except BaseException:
            os.close(fd)
            raise
        super().__init__(fd, os.path.join(parent.path, name))
        self.parent = parent
        self.name = name

    @classmethod
    def adopt(cls, path, inode=None, private=True, fd=None):
        """Opens the working directory PATH that this user made (in another process, maybe on
        another host that shares the storage): by the descriptor FD inherited from that process
        when it is open and is that directory, else by PATH. With PRIVATE, checks that nobody
        else may enter it and that its inode number is INODE (when given). Raises OSError
        (NotOurs)."""
        mine = None
        if fd is not None:
            try:
                mine = os.dup(fd)
                _check_ours(mine, 'the working directory', inode)
            except OSError:
                if mine is not None:
                    os.close(mine)
                mine = None
        if mine is None:
            mine = os.open(path, _DIR_FLAGS)
            try:
                if private:
                    _check_ours(mine, 'the working directory', inode)
            except BaseException:
                os.close(mine)
                raise
        adopted = cls.__new__(cls)
        Dir.__init__(adopted, mine, path)
        adopted.parent = None
        adopted.name = os.path.basename(path)
        return adopted

    def inode(self):
        return os.fstat(self.fd).st_ino


def join_in(workdir, source, program, numbers=range(1, 11), env=None, name=JOINED,
            flush=False):
    """Joins the image whose segment files are SOURCE001.bz2 ... SOURCE010.bz2 with velmarod into
    the file NAME of WORKDIR (a Dir, see Workdir): makes links NAME001.bz2 ... in it to the
    segment files of the given NUMBERS (all ten by default: a link to a missing file opens as no
    file does, so velmarod sees what it would see at SOURCE), runs PROGRAM in it and removes the
    links again. With SOURCE None, the segment files are in WORKDIR already, under those names.
    Returns (status, message): velmarod's exit status (128 + N when signal N ended it) and the
    first line of its standard error, or ('-', reason) when it could not run. NAME is there only
    when the status is 0, or velmarod wrote it before failing. With FLUSH, NAME is flushed to disk
    while velmarod writes it (see _Flusher), so that place has only its last part to flush."""
    links = []
    try:
        if source is not None:
            for number in numbers:
                link = name + SEGMENT_SUFFIXES[number - 1]
                os.symlink(source + SEGMENT_SUFFIXES[number - 1], link, dir_fd=workdir.fd)
                links.append(link)
    except OSError as error:
        _unlink_all(workdir, links)
        return '-', '(cannot create its working directory: %s)' % error.strerror
    flusher = _Flusher(workdir, name) if flush else None
    try:
        return _run_velmarod(workdir, name, program, env)
    finally:
        if flusher is not None:
            flusher.stop()
        _unlink_all(workdir, links)


class _Flusher:
    """A thread that flushes the file NAME of WORKDIR to disk (fdatasync) over and over while
    velmarod writes it: the kernel would otherwise keep the joined file's pages in memory until
    place flushes them all, after the join, which for a large image takes as long as a join
    whose segments were decoded beforehand. Opened as place opens it (no link followed, a regular
    file of this user); a file that is not there yet is looked for again."""

    def __init__(self, workdir, name):
        self.workdir = workdir
        self.name = name
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        fd = None
        try:
            while fd is None:
                try:
                    fd = os.open(self.name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC
                                 | os.O_NONBLOCK, dir_fd=self.workdir.fd)
                except OSError:
                    if self.done.wait(0.005):
                        return
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode) or info.st_uid != os.geteuid():
                return
            while not self.done.wait(0.01):
                os.fdatasync(fd)
        except OSError:
            pass
        finally:
            if fd is not None:
                os.close(fd)

    def stop(self):
        self.done.set()
        self.thread.join()


def _unlink_all(directory, names):
    for name in names:
        try:
            os.unlink(name, dir_fd=directory.fd)
        except OSError:
            pass


def _run_velmarod(workdir, name, program, env):
    """Runs PROGRAM NAME in WORKDIR (entered by its descriptor), its standard error read through
    a pipe; returns (status, message) as join_in."""
    global running
    # The child enters it through /proc/self/fd/FD, a link that the kernel binds to the open
    # directory itself (no name is looked up again, whatever was renamed), which lets Python
    # start velmarod without copying this process (vfork); without /proc, by fchdir in the
    # child, which costs a full fork (some 3 ms an image).
    fd = workdir.fd
    by_proc = '/proc/self/fd/%d' % fd
    enter = {'cwd': by_proc} if os.path.isdir(by_proc) else {'preexec_fn': lambda: os.fchdir(fd)}
    try:
        process = subprocess.Popen([program, name], env=env, **enter,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
    except OSError as error:
        return '-', '(velmarod cannot run: %s)' % error.strerror
    except subprocess.SubprocessError:
        return '-', '(velmarod cannot run: its working directory cannot be entered)'
    running = process.pid
    try:
        _output, stderr = process.communicate()
    finally:
        running = None
    status = 128 - process.returncode if process.returncode < 0 else process.returncode
    return status, velmarod_message(status, stderr)


def remove_workdir(workdir):
    """Removes a working directory (a Workdir) and the files it holds, and closes it: found by its
    inode in its parent when it was renamed meanwhile; an adopted one (no parent) is emptied
    only. Returns None, or the reason why it could not be removed; a directory already removed
    is no failure."""
    if workdir.fd < 0:
        return None
    try:
        for name in os.listdir(workdir.fd):
            try:
                os.unlink(name, dir_fd=workdir.fd)
            except IsADirectoryError:
                shutil.rmtree(name, dir_fd=workdir.fd)
        if workdir.parent is not None:
            info = os.fstat(workdir.fd)
            name = _name_of(workdir.parent, workdir.name, (info.st_dev, info.st_ino))
            if name is not None and info.st_nlink > 0:
                os.rmdir(name, dir_fd=workdir.parent.fd)
    except FileNotFoundError:
        pass
    except OSError as error:
        return error.strerror
    finally:
        workdir.close()
    return None


def _name_of(parent, name, wanted):
    """The name in PARENT (a Dir) of the directory whose (device, inode) is WANTED: NAME when
    that is it, else the name that it was renamed to; None when it is not there."""
    for candidate in [name] + sorted(os.listdir(parent.fd)):
        try:
            info = os.stat(candidate, dir_fd=parent.fd, follow_symlinks=False)
        except OSError:
            continue
        if (info.st_dev, info.st_ino) == wanted and stat.S_ISDIR(info.st_mode):
            return candidate
    return None


def refusal(target, dest_name, protected=None):
    """Why a joined file must not be put at DEST_NAME in the directory TARGET (a Dir; with TARGET
    None, DEST_NAME is a path), as a message for the log, or None when it may. PROTECTED is a
    dict of what must never be replaced: its keys are (device, inode) pairs and paths (compared
    with TARGET's path and DEST_NAME joined), its values what each is, for the message ('the
    log', 'an input file'). A directory, a symbolic link or any file but a regular one is never
    replaced either; a regular file that is none of PROTECTED (the joined file of an earlier run)
    is."""
    protected = protected or {}
    what = protected.get(dest_name if target is None else os.path.join(target.path, dest_name))
    if what is None:
        try:
            info = os.stat(dest_name, dir_fd=None if target is None else target.fd,
                           follow_symlinks=False)
        except FileNotFoundError:
            return None
        except OSError as error:
            return "(the joined file's place cannot be looked at: %s)" % error.strerror
        what = protected.get((info.st_dev, info.st_ino))
        if what is None and stat.S_ISLNK(info.st_mode):
            what = 'a symbolic link'
        elif what is None and stat.S_ISDIR(info.st_mode):
            what = 'a directory'
        elif what is None and not stat.S_ISREG(info.st_mode):
            what = 'a file that is no regular file'
    return None if what is None else '(the joined file would replace %s)' % what


def identity(fd_or_path, follow=False):
    """(device, inode) of an open file or of a path (a link itself unless FOLLOW), or None."""
    try:
        if isinstance(fd_or_path, int):
            info = os.fstat(fd_or_path)
        else:
            info = os.stat(fd_or_path, follow_symlinks=follow)
        return (info.st_dev, info.st_ino)
    except OSError:
        return None


def place(workdir, name, target, dest_name, kind, protected=None):
    """Puts the joined file NAME of WORKDIR into place as DEST_NAME in the directory TARGET (both
    Dirs), on disk, unless refusal(TARGET, DEST_NAME, PROTECTED) refuses it. The joined file,
    opened without following links, must be a regular file of this user with no other name; its
    data is flushed (fsync) before it is renamed to its name (relative to both directories'
    descriptors), and TARGET is flushed after, so that a front end that logs it once this
    returns never logs a file that a power cut could take. Across file systems it is copied to a
    temporary name of the front end KIND in TARGET, flushed, renamed, TARGET flushed, and only
    then removed. Returns None when it is in place, else a message for the log; the joined file
    is left where it is then."""
    reason = refusal(target, dest_name, protected)
    if reason is not None:
        return reason
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK,
                     dir_fd=workdir.fd)
    except OSError as error:
        return cannot_place(error)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_uid != os.geteuid() or info.st_nlink != 1:
            return cannot_place(NotOurs('the joined file'))
        os.fsync(fd)
        try:
            os.rename(name, dest_name, src_dir_fd=workdir.fd, dst_dir_fd=target.fd)
        except OSError as error:
            if error.errno != errno.EXDEV:
                return cannot_place(error)
            trouble = _copy_into_place(fd, target, dest_name, kind)
            if trouble is not None:
                return trouble
            os.unlink(name, dir_fd=workdir.fd)
            return None
        os.fsync(target.fd)
    except OSError as error:
        return cannot_place(error)
    finally:
        os.close(fd)
    return None


def cannot_place(error):
    return '(joined, but the joined file cannot be moved to its place: %s)' % error.strerror


def _copy_into_place(source, target, dest_name, kind):
    """Copies the open file SOURCE to DEST_NAME in TARGET through a temporary name, flushed
    before the rename and TARGET after; returns None or a message for the log."""
    temporary = work_name(kind)
    try:
        out = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                      | os.O_CLOEXEC, 0o666, dir_fd=target.fd)
    except OSError as error:
        return cannot_place(error)
    try:
        try:
            size = os.fstat(source).st_size
            at = 0
            while at < size:
                sent = os.sendfile(out, source, at, min(size - at, 1 << 30))
                if sent == 0:
                    # Our own joined file, held open, cannot end early: a copy short of it must
                    # never be put in place as whole.
                    raise OSError(errno.EIO, os.strerror(errno.EIO))
                at += sent
            os.fsync(out)
        finally:
            os.close(out)
        os.rename(temporary, dest_name, src_dir_fd=target.fd, dst_dir_fd=target.fd)
        os.fsync(target.fd)
    except OSError as error:
        try:
            os.unlink(temporary, dir_fd=target.fd)
        except OSError:
            pass
        return cannot_place(error)
    return None


def version(here):
    """The version of velmarod's front ends: from the file `version` beside this module where
    it is installed, else from the project's CMakeLists.txt, one directory above HERE (the
    source tree)."""
    try:
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'version')) as file:
            return file.read().strip()
    except OSError:
        pass
    try:
        with open(os.path.join(here, '..', 'CMakeLists.txt')) as file:
            found = re.search(r'project\(\s*velmarod\s+VERSION\s+([0-9.]+)', file.read())
            if found:
                return found.group(1)
    except OSError:
        pass
    return 'unknown'


def job_main(args):
    """The job of velmarod-batch: ARGS are MODE, then INDEX SOURCE WORKDIR INODE for each image
    of the group. MODE 'links' joins through links in WORKDIR (the private working directory
    that velmarod-batch made for the images of a directory, whose inode number is INODE) as
    WORKDIR/INDEX; MODE 'sent' finds the segment files in WORKDIR already (sent by GNU parallel,
    WORKDIR written DIR/./NAME, of which NAME is here), and leaves an empty joined file when the
    join failed, so that nothing of it travels back. The program is $VELMAROD_BATCH_PROGRAM."""
    # Stopped by GNU parallel or by the user: end at once, like the velmarod that runs.
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, signal.SIG_DFL)
    mode, program = args[0], os.environ['VELMAROD_BATCH_PROGRAM']
    out = sys.stdout.buffer
    for at in range(1, len(args) - 3, 4):
        index, source, path, inode = args[at:at + 4]
        try:
            if mode == 'sent':
                workdir = Workdir.adopt(path.rsplit('/./', 1)[-1], private=False)
            else:
                inode, _, fd = inode.partition(':')
                workdir = Workdir.adopt(path, int(inode), fd=int(fd) if fd else None)
        except (OSError, ValueError) as error:
            status, message = '-', '(cannot enter its working directory: %s)' % (
                getattr(error, 'strerror', None) or error)
        else:
            try:
                if mode == 'sent':
                    status, message = join_in(workdir, None, program)
                    if status != 0:
                        try:
                            os.close(os.open(JOINED, os.O_WRONLY | os.O_CREAT | os.O_TRUNC
                                             | os.O_NOFOLLOW, 0o666, dir_fd=workdir.fd))
                        except OSError:
                            pass
                else:
                    status, message = join_in(workdir, source, program, name=index)
            finally:
                workdir.close()
        out.write(os.fsencode('%s\t%s\t%s\n' % (index, status, message)))
        out.flush()


if __name__ == '__main__':
    job_main(sys.argv[1:])
