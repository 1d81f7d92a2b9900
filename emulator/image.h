// One disk image of the emulated machine: data through pread/pwrite, and the
// page that holds the last sector (the metadata sector) mapped shared, so a
// metadata update is a memory store that outlives a killed process.
#pragma once

#include "machine.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tkemu {

class DiskImage {
public:
    // Opens the image of `config`. Refuses a size that is not a whole number of
    // sectors, or of zero sectors.
    static std::unique_ptr<DiskImage> Open(const DiskConfig &config, std::string *error);
    ~DiskImage();

    uint64_t Sectors() const { return sectors_; }
    bool Read(uint64_t sector, uint32_t count, uint8_t *data) const;
    bool Write(uint64_t sector, uint32_t count, const uint8_t *data);
    bool Copy(uint64_t fromSector, DiskImage &to, uint64_t toSector, uint32_t count);
    // Makes what was written so far durable (data and the metadata sector).
    bool Sync();
    // Whether the mapped metadata page was lost (the file shortened under it,
    // or no room on a full file system): the image must be opened again.
    bool Lost() const;
    // The last sector, mapped; 512 bytes.
    uint8_t *MetadataSector() { return last_; }
    const uint8_t *MetadataSector() const { return last_; }

private:
    // Keeps why a read or write of this image failed, for TakeImageFailure().
    bool Failed(const char *what) const;

    std::string name_; // as machine.toml names it
    int fd_ = -1;
    uint64_t sectors_ = 0;
    void *map_ = nullptr;
    size_t mapLength_ = 0;
    int guard_ = -1;
    uint8_t *last_ = nullptr;
};

// Why the last read or write of an image in this thread failed ("disk image
// d1.img: writing: No space left on device"), cleared by taking it; empty
// when none failed since. A command that fails for it can say so.
std::string TakeImageFailure();

} // namespace tkemu
