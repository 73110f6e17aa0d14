/* A minimal sector-read responder: the floor that the server's round trips are measured
 * against. Usage: responder <tty> <image>. Serves 5-byte read requests (0x52, drive, LSN)
 * with status, sector and checksum, until the line hangs up. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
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

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    int tty = open(argv[1], O_RDWR | O_NOCTTY);
    int image = open(argv[2], O_RDONLY);
    if (tty < 0 || image < 0)
        return 1;
    struct termios t;
    tcgetattr(tty, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(tty, TCSANOW, &t);
    uint8_t req[5], reply[259];
    while (readFull(tty, req, 5) == 0) {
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
        if (write(tty, reply, sizeof reply) != (ssize_t)sizeof reply)
            return 1;
    }
    return 0;
}
