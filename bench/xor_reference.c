/* The yardstick of the RAID 5 benchmarks: reads the same range of every input
 * file, block by block, and writes the XOR of each block to every output file,
 * at the same offset. It is the least any parity computation over those files
 * must do, so the time of a RAID 5 operation is compared with it. The XOR is
 * the same parity library the emulated controller uses, where it was built
 * with it, so that the ratio measures the controller's overhead, not the loop.
 *
 *   bench_xor_reference BLOCK_BYTES TOTAL_BYTES -o OUT [-o OUT...] IN...
 *   bench_xor_reference BLOCK_BYTES TOTAL_BYTES --rotate MEMBER...
 *
 * --rotate writes parity as a RAID 5 initialisation does: in row r (one block
 * of every member) the XOR of the other members goes to member
 * (n - 1) - (r mod n). TOTAL_BYTES is rounded down to whole blocks. On success
 * it prints the seconds the work took, from after the files were opened (as
 * the operations it is compared with are timed), and exits with 0. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#ifdef TKRAID_REFERENCE_ISAL
#include <isa-l/raid.h>
#endif

enum { kMaxFiles = 16, kAlignment = 64 };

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

/* sum = XOR of the `count` blocks (each `length` bytes, 64-byte aligned). */
static void xor_of(unsigned char *sum, unsigned char **blocks, int count, size_t length) {
#ifdef TKRAID_REFERENCE_ISAL
    if (count >= 2 && length % 64 == 0 && length <= INT32_MAX) {
        void *vectors[kMaxFiles + 1];
        for (int i = 0; i < count; ++i)
            vectors[i] = blocks[i];
        vectors[count] = sum;
        if (xor_gen(count + 1, (int)length, vectors) == 0)
            return;
    }
#endif
    memcpy(sum, blocks[0], length);
    for (int i = 1; i < count; ++i)
        xor_into(sum, blocks[i], length);
}

static int open_file(const char *path, int flags) {
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0)
        perror(path);
    return fd;
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* One block of every input XORed, written to every output; in rotate mode the
 * inputs are the members and the output is the row's parity member. */
static int xor_row(const int *inputs, int in_count, const int *outputs, int out_count, int rotate,
                   unsigned long long row, unsigned char **blocks, unsigned char *sum,
                   size_t block) {
    const off_t at = (off_t)(row * block);
    const int parity = rotate ? (in_count - 1) - (int)(row % (unsigned long long)in_count) : -1;
    int count = 0;
    for (int i = 0; i < in_count; ++i) {
        if (i == parity)
            continue;
        if (!read_all(inputs[i], blocks[count++], block, at))
            return 0;
    }
    xor_of(sum, blocks, count, block);
    if (rotate)
        return write_all(inputs[parity], sum, block, at);
    for (int o = 0; o < out_count; ++o)
        if (!write_all(outputs[o], sum, block, at))
            return 0;
    return 1;
}

int main(int argc, char **argv) {
    int inputs[kMaxFiles], outputs[kMaxFiles];
    int in_count = 0, out_count = 0, rotate = 0;
    if (argc < 5) {
        fprintf(stderr, "usage: %s BLOCK_BYTES TOTAL_BYTES {-o OUT [-o OUT...] | --rotate} IN...\n",
                argv[0]);
        return 2;
    }
    size_t block = strtoull(argv[1], NULL, 10);
    unsigned long long total = strtoull(argv[2], NULL, 10);
    for (int i = 3; i < argc; ++i) {
        if (strcmp(argv[i], "--rotate") == 0) {
            rotate = 1;
            continue;
        }
        int output = strcmp(argv[i], "-o") == 0 && i + 1 < argc;
        const char *path = output ? argv[++i] : argv[i];
        if ((output ? out_count : in_count) == kMaxFiles)
            return 2;
        int fd = open_file(path, output || rotate ? O_RDWR : O_RDONLY);
        if (fd < 0)
            return 1;
        if (output)
            outputs[out_count++] = fd;
        else
            inputs[in_count++] = fd;
    }
    if (block == 0 || block % 512 != 0 || in_count == 0 || (rotate ? in_count < 2 : out_count == 0))
        return 2;
    unsigned char *blocks[kMaxFiles];
    unsigned char *sum = aligned_alloc(kAlignment, block);
    for (int i = 0; i < in_count; ++i)
        if (!(blocks[i] = aligned_alloc(kAlignment, block)))
            return 2;
    if (!sum)
        return 2;
    const double start = now();
    for (unsigned long long row = 0; (row + 1) * block <= total; ++row)
        if (!xor_row(inputs, in_count, outputs, out_count, rotate, row, blocks, sum, block))
            return 1;
    printf("%.9f\n", now() - start);
    return 0;
}
