/* Preloaded into the export window when it is served through Qt's VNC
 * platform plugin: the plugin listens on every interface, and this turns a
 * listening socket bound to the wildcard address on the port named by
 * LOOPBACK_BIND_PORT into one bound to 127.0.0.1 (an IPv6 socket to
 * ::ffff:127.0.0.1, which takes IPv4 connections to 127.0.0.1), so the
 * window is reachable from this machine only. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

typedef int (*bind_fn)(int, const struct sockaddr*, socklen_t);

static int wanted_port(void) {
  const char* text = getenv("LOOPBACK_BIND_PORT");
  if (text == NULL || *text == '\0') return -1;
  char* end = NULL;
  long port = strtol(text, &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) return -1;
  return (int)port;
}

int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  static bind_fn real_bind;
  if (real_bind == NULL) real_bind = (bind_fn)dlsym(RTLD_NEXT, "bind");
  const int port = wanted_port();
  if (addr != NULL && port > 0) {
    if (addr->sa_family == AF_INET && len >= (socklen_t)sizeof(struct sockaddr_in)) {
      struct sockaddr_in in;
      memcpy(&in, addr, sizeof in);
      if (in.sin_addr.s_addr == htonl(INADDR_ANY) && ntohs(in.sin_port) == port) {
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return real_bind(fd, (const struct sockaddr*)&in, sizeof in);
      }
    } else if (addr->sa_family == AF_INET6 && len >= (socklen_t)sizeof(struct sockaddr_in6)) {
      struct sockaddr_in6 in6;
      memcpy(&in6, addr, sizeof in6);
      if (memcmp(&in6.sin6_addr, &in6addr_any, sizeof in6addr_any) == 0 && ntohs(in6.sin6_port) == port) {
        static const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
        memcpy(&in6.sin6_addr, mapped, sizeof mapped);
        return real_bind(fd, (const struct sockaddr*)&in6, sizeof in6);
      }
    }
  }
  return real_bind(fd, addr, len);
}
