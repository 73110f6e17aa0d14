/* A minimal sector-read responder on a TCP socket: the floor that the emulator link's round
 * trips are measured against. Usage: tcp_responder <port> <image>. Listens on 127.0.0.1,
 * serves one client at a time with 5-byte read requests (0x52, drive, LSN) answered by
 * status, sector and checksum, with TCP_NODELAY as the server's replies leave. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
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

static void serve(int client, int image)
{
    uint8_t req[5], reply[259];
    while (readFull(client, req, 5) == 0) {
        uint32_t lsn = ((uint32_t)req[2] << 16) | ((uint32_t)req[3] << 8) | req[4];
        ssize_t n = pread(image, reply + 1, 256, (off_t)lsn * 256);
        if (n <= 0)
            memset(reply + 1, 0xFF, 256);
        uint32_t sum = 0;
        for (int i = 1; i <= 256; ++i)
            sum += reply[i];
        reply[0] = 0;
        reply[257] = (uint8_t)(sum >> 8);
        reply[258] = (uint8_t)sum;
        if (write(client, reply, sizeof reply) != (ssize_t)sizeof reply)
            return;
    }
}

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    int image = open(argv[2], O_RDONLY);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)atoi(argv[1]));
    if (image < 0 || bind(listener, (struct sockaddr*)&a, sizeof a) < 0 || listen(listener, 8) < 0)
        return 1;
    for (;;) {
        int client = accept(listener, NULL, NULL);
        if (client < 0)
            continue;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        serve(client, image);
        close(client);
    }
}
