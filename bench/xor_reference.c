/* The yardstick of the RAID 5 benchmarks: reads the same range of every input
 * file, block by block, and writes the XOR of each block to every output file,
 * at the same offset. It is the least any parity computation over those files
 * must do, so the time of a RAID 5 operation is compared with it.
 *
 *   bench_xor_reference BLOCK_BYTES TOTAL_BYTES -o OUT [-o OUT...] IN...
 *
 * TOTAL_BYTES is rounded down to whole blocks. Exit status 0 on success. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kMaxFiles = 16 };

static int read_all(int fd, unsigned char *data, size_t length, off_t at) {
    size_t done = 0;
    while (done < length) {
        ssize_t got = pread(fd, data + done, length - done, at + (off_t)done);
        if (got <= 0)
            return 0;
        done += (size_t)got;
    }
    return 1;
}

static int write_all(int fd, const unsigned char *data, size_t length, off_t at) {
    size_t done = 0;
    while (done < length) {
        ssize_t put = pwrite(fd, data + done, length - done, at + (off_t)done);
        if (put <= 0)
            return 0;
        done += (size_t)put;
    }
    return 1;
}

static void xor_into(unsigned char *target, const unsigned char *source, size_t length) {
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t a, b;
        memcpy(&a, target + i, 8);
        memcpy(&b, source + i, 8);
        a ^= b;
        memcpy(target + i, &a, 8);
    }
    for (; i < length; ++i)
        target[i] ^= source[i];
}

static int open_file(const char *path, int flags) {
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0)
        perror(path);
    return fd;
}

int main(int argc, char **argv) {
    int inputs[kMaxFiles], outputs[kMaxFiles];
    int in_count = 0, out_count = 0;
    if (argc < 5) {
        fprintf(stderr, "usage: %s BLOCK_BYTES TOTAL_BYTES -o OUT [-o OUT...] IN...\n", argv[0]);
        return 2;
    }
    size_t block = strtoull(argv[1], NULL, 10);
    unsigned long long total = strtoull(argv[2], NULL, 10);
    for (int i = 3; i < argc; ++i) {
        int output = strcmp(argv[i], "-o") == 0 && i + 1 < argc;
        const char *path = output ? argv[++i] : argv[i];
        if ((output ? out_count : in_count) == kMaxFiles)
            return 2;
        int fd = open_file(path, output ? O_WRONLY : O_RDONLY);
        if (fd < 0)
            return 1;
        if (output)
            outputs[out_count++] = fd;
        else
            inputs[in_count++] = fd;
    }
    unsigned char *sum = malloc(block);
    unsigned char *chunk = malloc(block);
    if (block == 0 || in_count == 0 || out_count == 0 || !sum || !chunk)
        return 2;
    for (unsigned long long at = 0; at + block <= total; at += block) {
        if (!read_all(inputs[0], sum, block, (off_t)at))
            return 1;
        for (int i = 1; i < in_count; ++i) {
            if (!read_all(inputs[i], chunk, block, (off_t)at))
                return 1;
            xor_into(sum, chunk, block);
        }
        for (int o = 0; o < out_count; ++o)
            if (!write_all(outputs[o], sum, block, (off_t)at))
                return 1;
    }
    return 0;
}
