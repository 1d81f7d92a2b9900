/* Measures the round trip of one command through the Wine test driver: the
   status command in its 65820-byte buffer, sent with DeviceIoControl as the
   library sends it. Prints the median and the 90th percentile in
   microseconds. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define BUFFER_LENGTH 65820
#define ROUNDS 500

static int Compare(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(void) {
    static unsigned char buffer[BUFFER_LENGTH];
    static double micros[ROUNDS];
    LARGE_INTEGER frequency, start, end;
    DWORD returned = 0;
    int i;
    HANDLE device = CreateFileA("\\\\.\\Scsi0:", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    if (device == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "roundtrip: \\\\.\\Scsi0: does not open (%lu)\n", GetLastError());
        return 1;
    }
    QueryPerformanceFrequency(&frequency);
    for (i = 0; i < ROUNDS; ++i) {
        memset(buffer, 0, sizeof buffer);
        *(DWORD *)buffer = 28;
        memcpy(buffer + 4, "SCSIDISK", 8);
        *(DWORD *)(buffer + 12) = 30000;
        *(DWORD *)(buffer + 16) = 0x1B0562; /* controller status */
        *(DWORD *)(buffer + 24) = BUFFER_LENGTH - 28;
        QueryPerformanceCounter(&start);
        if (!DeviceIoControl(device, 0x4D008, buffer, BUFFER_LENGTH, buffer, BUFFER_LENGTH,
                             &returned, NULL)) {
            fprintf(stderr, "roundtrip: the status command failed (%lu)\n", GetLastError());
            return 1;
        }
        QueryPerformanceCounter(&end);
        micros[i] = (double)(end.QuadPart - start.QuadPart) * 1e6 / (double)frequency.QuadPart;
    }
    CloseHandle(device);
    qsort(micros, ROUNDS, sizeof micros[0], Compare);
    printf("one command round trip: median %.0f us, 90th percentile %.0f us (%d rounds)\n",
           micros[ROUNDS / 2], micros[ROUNDS * 9 / 10], ROUNDS);
    return 0;
}
