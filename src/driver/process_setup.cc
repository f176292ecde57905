#include "driver/process_setup.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

void OpenClosedStandardDescriptors() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is this one: the ones below it are open by now.
        const int opened = open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != descriptor) {
            dup2(opened, descriptor);
            close(opened);
        }
    }
}

void SetUpMemory() {
    // A fixed threshold: glibc would otherwise raise it to the size of the first mapped block
    // freed, and serve the next ones from the heap.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // One heap for all threads: a thread's own would stay reserved (64 MB of address space) after
    // the thread ends, short for the work that one thread may then have to do alone.
    mallopt(M_ARENA_MAX, 1);
}

void IgnoreFileSizeSignal() { std::signal(SIGXFSZ, SIG_IGN); }
