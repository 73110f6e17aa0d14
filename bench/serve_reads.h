#pragma once
/* The serving loop of the minimal responders: 5-byte read requests (0x52, drive, LSN)
 * answered by status, sector and checksum from the image, until the peer goes. */
#include <stdint.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int readFull(int fd, uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t got = read(fd, p, n);
        if (got <= 0)
            return -1;
        p += got;
        n -= (size_t)got;
    }
    return 0;
}

/* Returns 0 when the peer went, 1 when a reply could not be written. */
static int serveReads(int fd, int image)
{
    uint8_t req[5], reply[259];
    while (readFull(fd, req, 5) == 0) {
        uint32_t lsn = ((uint32_t)req[2] << 16) | ((uint32_t)req[3] << 8) | req[4];
        memset(reply + 1, 0, 256);
        ssize_t n = pread(image, reply + 1, 256, (off_t)lsn * 256);
        if (n <= 0)
            memset(reply + 1, 0xFF, 256);
        uint32_t sum = 0;
        for (int i = 1; i <= 256; ++i)
            sum += reply[i];
        reply[0] = 0;
        reply[257] = (uint8_t)(sum >> 8);
        reply[258] = (uint8_t)sum;
        if (write(fd, reply, sizeof reply) != (ssize_t)sizeof reply)
            return 1;
    }
    return 0;
}
