/*
 * Progress windows on Linux.
 *
 * On Windows the library posts WM_RAID_PROGRESS to the top-level window whose
 * title the caller passes to a long operation. On Linux a "window" is a
 * datagram endpoint that a client opens under a title; the library posts each
 * message to it without ever blocking, and drops it quietly when nobody
 * listens or the client's queue is full. This header is that client API. It
 * needs nothing but the C library: every function is defined here.
 *
 *     TKRaidProgressWindow window;
 *     if (TKRaidOpenProgressWindow(&window, "my progress") == 0) {
 *         TKRaidProgressMessage m;
 *         while (TKRaidReadProgressMessage(&window, &m, 1000) == 1) {
 *             unsigned percent = (unsigned)((m.lParam >> 16) & 0xFFFF);
 *             unsigned phase = (unsigned)(m.lParam & 0xFFFF);
 *             ...
 *         }
 *         TKRaidCloseProgressWindow(&window);
 *     }
 *     ... meanwhile another thread runs e.g. RebuildRaid_FurtherWork(..., "my progress", 0).
 *
 * Open the window before the operation starts: the library looks it up once,
 * when the operation begins. Read in a thread of its own and without delay:
 * the system queues only a few datagrams per endpoint (net.unix.max_dgram_qlen,
 * 10 by default), and a message that finds the queue full is dropped, as
 * nothing may hold up the work. At most one message is posted per change of
 * the percentage.
 *
 * How a title is found. The endpoint is a Linux abstract-namespace unix
 * datagram socket, so no file is ever made and the title never becomes a
 * path. Its name is the fixed prefix "tkraid-progress-", the user id and the
 * FNV-1a 64-bit hash of the title, in hexadecimal: short and fixed in length
 * whatever the title holds. Every datagram carries the full title as well,
 * and a reader keeps only those whose title is its own, so two titles with
 * the same hash are never confused. Titles are 1 to 1024 bytes.
 *
 * Datagram: "TKPW", then little-endian u32 message, u64 wParam, i64 lParam,
 * u16 title length, and the title bytes (no terminating zero).
 *
 * Compiles as strict C99 and C11 (-std=c99 -pedantic-errors) and as C++.
 * Linux only.
 */
#ifndef TKRAID_PROGRESS_WINDOW_H
#define TKRAID_PROGRESS_WINDOW_H

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/times.h>
#include <sys/un.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TKRAID_PROGRESS_TITLE_MAX 1024
#define TKRAID_PROGRESS_HEADER_SIZE 26
#define TKRAID_PROGRESS_DATAGRAM_MAX (TKRAID_PROGRESS_HEADER_SIZE + TKRAID_PROGRESS_TITLE_MAX)

/* An open progress window. */
typedef struct TKRaidProgressWindow {
    int fd;
    size_t titleLength;
    char title[TKRAID_PROGRESS_TITLE_MAX + 1];
} TKRaidProgressWindow;

/* One message, as PostMessageA would deliver it. */
typedef struct TKRaidProgressMessage {
    uint32_t message; /* WM_RAID_PROGRESS (1125) */
    uint64_t wParam;  /* 1 */
    int64_t lParam;   /* (percent << 16) | phase */
} TKRaidProgressMessage;

/* ---- Helpers shared by the library and the client ---- */

/* Length of a usable title, 0 when it is null, empty or too long. */
static inline size_t TKRaidProgressTitleLength(const char *title) {
    size_t n = 0;
    if (title == NULL) {
        return 0;
    }
    while (n <= TKRAID_PROGRESS_TITLE_MAX && title[n] != '\0') {
        ++n;
    }
    return n > TKRAID_PROGRESS_TITLE_MAX ? 0 : n;
}

static inline uint64_t TKRaidProgressTitleHash(const char *title, size_t length) {
    uint64_t hash = 14695981039346656037ull;
    size_t i;
    for (i = 0; i < length; ++i) {
        hash ^= (uint8_t)title[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

/* The abstract socket address of a title. Returns 0, or -1 for an unusable title. */
static inline int TKRaidProgressWindowAddress(const char *title, struct sockaddr_un *address,
                                              socklen_t *length) {
    const size_t n = TKRaidProgressTitleLength(title);
    int written;
    if (n == 0) {
        return -1;
    }
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    /* sun_path[0] stays 0: the abstract namespace. */
    written =
        snprintf(address->sun_path + 1, sizeof address->sun_path - 1, "tkraid-progress-%lx-%016llx",
                 (unsigned long)getuid(), (unsigned long long)TKRaidProgressTitleHash(title, n));
    *length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)written);
    return 0;
}

static inline void TKRaidProgressPut(uint8_t *p, uint64_t value, int bytes) {
    int i;
    for (i = 0; i < bytes; ++i) {
        p[i] = (uint8_t)(value >> (8 * i));
    }
}

static inline uint64_t TKRaidProgressGet(const uint8_t *p, int bytes) {
    uint64_t value = 0;
    int i;
    for (i = 0; i < bytes; ++i) {
        value |= (uint64_t)p[i] << (8 * i);
    }
    return value;
}

/* Encodes a datagram into `buffer` (TKRAID_PROGRESS_DATAGRAM_MAX bytes).
   Returns its length, 0 for an unusable title. */
static inline size_t TKRaidEncodeProgressMessage(uint8_t *buffer, const char *title,
                                                 const TKRaidProgressMessage *m) {
    const size_t n = TKRaidProgressTitleLength(title);
    if (n == 0) {
        return 0;
    }
    memcpy(buffer, "TKPW", 4);
    TKRaidProgressPut(buffer + 4, m->message, 4);
    TKRaidProgressPut(buffer + 8, m->wParam, 8);
    TKRaidProgressPut(buffer + 16, (uint64_t)m->lParam, 8);
    TKRaidProgressPut(buffer + 24, n, 2);
    memcpy(buffer + TKRAID_PROGRESS_HEADER_SIZE, title, n);
    return TKRAID_PROGRESS_HEADER_SIZE + n;
}

/* Decodes a datagram meant for `title`. Returns 1 when it is one, else 0. */
static inline int TKRaidDecodeProgressMessage(const uint8_t *buffer, size_t size, const char *title,
                                              size_t titleLength, TKRaidProgressMessage *m) {
    if (size < TKRAID_PROGRESS_HEADER_SIZE || memcmp(buffer, "TKPW", 4) != 0 ||
        TKRaidProgressGet(buffer + 24, 2) != titleLength ||
        size != TKRAID_PROGRESS_HEADER_SIZE + titleLength ||
        memcmp(buffer + TKRAID_PROGRESS_HEADER_SIZE, title, titleLength) != 0) {
        return 0;
    }
    m->message = (uint32_t)TKRaidProgressGet(buffer + 4, 4);
    m->wParam = TKRaidProgressGet(buffer + 8, 8);
    m->lParam = (int64_t)TKRaidProgressGet(buffer + 16, 8);
    return 1;
}

/* ---- The client API ---- */

/* Opens a window under `title`. Returns 0, or -1 with errno set: EINVAL for a
   null, empty or overlong title, EADDRINUSE when a window of that title (or of
   one with the same hash) is already open. */
static inline int TKRaidOpenProgressWindow(TKRaidProgressWindow *window, const char *title) {
    struct sockaddr_un address;
    socklen_t length;
    const size_t n = TKRaidProgressTitleLength(title);
    if (window == NULL || TKRaidProgressWindowAddress(title, &address, &length) != 0) {
        errno = EINVAL;
        return -1;
    }
    window->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (window->fd < 0) {
        return -1;
    }
    if (bind(window->fd, (const struct sockaddr *)&address, length) != 0) {
        const int saved = errno;
        close(window->fd);
        window->fd = -1;
        errno = saved;
        return -1;
    }
    window->titleLength = n;
    memcpy(window->title, title, n);
    window->title[n] = '\0';
    return 0;
}

/* Milliseconds on a clock that only moves forward: the elapsed real time of
   times(), which strict C99 declares too (clock_gettime needs POSIX
   feature macros set before the first system header). */
static inline int64_t TKRaidProgressNowMs(void) {
    struct tms unused;
    const long ticks = sysconf(_SC_CLK_TCK);
    return (int64_t)times(&unused) * 1000 / (ticks > 0 ? ticks : 100);
}

/* Waits up to `timeoutMs` milliseconds (negative: without limit) for the next
   message. Returns 1 with the message, 0 on timeout, -1 on error (errno).
   Datagrams for another title or not in the format are skipped. */
static inline int TKRaidReadProgressMessage(TKRaidProgressWindow *window,
                                            TKRaidProgressMessage *message, int timeoutMs) {
    const int64_t deadline = TKRaidProgressNowMs() + timeoutMs;
    uint8_t buffer[TKRAID_PROGRESS_DATAGRAM_MAX + 1];
    for (;;) {
        struct pollfd p;
        int wait = -1;
        int ready;
        ssize_t got;
        if (timeoutMs >= 0) {
            const int64_t left = deadline - TKRaidProgressNowMs();
            wait = left > 0 ? (int)left : 0;
        }
        p.fd = window->fd;
        p.events = POLLIN;
        p.revents = 0;
        ready = poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return ready;
        }
        got = recv(window->fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (TKRaidDecodeProgressMessage(buffer, (size_t)got, window->title, window->titleLength,
                                        message)) {
            return 1;
        }
    }
}

/* Closes the window; messages posted from now on are dropped. */
static inline void TKRaidCloseProgressWindow(TKRaidProgressWindow *window) {
    if (window != NULL && window->fd >= 0) {
        close(window->fd);
        window->fd = -1;
    }
}

#ifdef __cplusplus
}
#endif

#endif /* TKRAID_PROGRESS_WINDOW_H */
