/* A minimal sector-read responder: the floor that the server's round trips are measured
 * against. Usage: responder <tty> <image>. Serves 5-byte read requests (0x52, drive, LSN)
 * with status, sector and checksum, until the line hangs up. */
#include "serve_reads.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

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
    return serveReads(tty, image);
}
