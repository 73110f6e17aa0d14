/* A minimal sector-read responder on a TCP socket: the floor that the emulator link's round
 * trips are measured against. Usage: tcp_responder <port> <image>. Listens on 127.0.0.1,
 * serves one client at a time with 5-byte read requests (0x52, drive, LSN) answered by
 * status, sector and checksum, with TCP_NODELAY as the server's replies leave. */
#include "serve_reads.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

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
        serveReads(client, image);
        close(client);
    }
}
