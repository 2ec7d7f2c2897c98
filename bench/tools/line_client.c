/* The least a command-line client can do: connect to a Unix socket, send one line read from
 * standard input, and print the first line that comes back. The baseline for twick's own start-up
 * and exchange in bench_cli; plain C with no library beyond libc, so nothing but the process itself
 * and the exchange is timed. Usage: line_client SOCKET_PATH < request-line */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2 || strlen(argv[1]) >= sizeof(((struct sockaddr_un*)0)->sun_path)) return 2;
  char line[65536];
  ssize_t len = read(0, line, sizeof line);
  if (len <= 0) return 2;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, argv[1]);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
  for (ssize_t off = 0; off < len;) {
    ssize_t n = send(fd, line + off, (size_t)(len - off), MSG_NOSIGNAL);
    if (n <= 0) return 1;
    off += n;
  }
  static char reply[1 << 20];
  size_t have = 0;
  for (;;) {
    ssize_t n = recv(fd, reply + have, sizeof reply - have, 0);
    if (n <= 0) return 1;
    char* nl = memchr(reply + have, '\n', (size_t)n);
    have += (size_t)n;
    if (nl) {
      fwrite(reply, 1, (size_t)(nl - reply) + 1, stdout);
      return 0;
    }
    if (have == sizeof reply) return 1;
  }
}
