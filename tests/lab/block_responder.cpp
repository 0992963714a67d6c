// The lab's stand-in for a gateway's content filter: answers every UDP query with NXDOMAIN
// and the block markers a gateway sends (TXT records in the additional section: the
// correlation identifier, then category and reason), nothing else. The lab's resolver
// forwards the blocked zone here.
//
//   lab_block_responder ADDRESS PORT CORRELATION-ID
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void put16(std::vector<uint8_t>& b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void putTXT(std::vector<uint8_t>& b, const std::vector<uint8_t>& owner, const std::string& text) {
  b.insert(b.end(), owner.begin(), owner.end());
  put16(b, 16);  // TXT
  put16(b, 1);   // IN
  put16(b, 0);   // TTL 0: never cached
  put16(b, 0);
  put16(b, static_cast<unsigned>(text.size() + 1));
  b.push_back(static_cast<uint8_t>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
}

// The reply to one query, or empty when it is no query with exactly one question.
std::vector<uint8_t> reply(const uint8_t* q, size_t n, const std::string& correlationID) {
  if (n < 12 || (q[2] & 0x80) != 0 || q[4] != 0 || q[5] != 1) return {};
  size_t i = 12;
  while (i < n && q[i] != 0) {
    if ((q[i] & 0xC0) != 0) return {};
    i += q[i] + 1u;
  }
  if (i + 5 > n) return {};
  const std::vector<uint8_t> owner(q + 12, q + i + 1);
  std::vector<uint8_t> b(q, q + 2);
  b.push_back(static_cast<uint8_t>(0x80 | (q[2] & 0x01)));  // QR, RD as asked
  b.push_back(0x83);                                        // RA, NXDOMAIN
  put16(b, 1);
  put16(b, 0);
  put16(b, 0);
  put16(b, 2);
  b.insert(b.end(), q + 12, q + i + 5);
  putTXT(b, owner, "blocked: " + correlationID);
  putTXT(b, owner, "block-meta-v1: category=lab-test;reason=policy");
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ADDRESS PORT CORRELATION-ID\n", argv[0]);
    return 2;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) {
    std::fprintf(stderr, "not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("block responder on %s:%s\n", argv[1], argv[2]);
  std::fflush(stdout);
  const std::string correlationID = argv[3];
  uint8_t buf[512];
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t got = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got <= 0) continue;
    const std::vector<uint8_t> out = reply(buf, static_cast<size_t>(got), correlationID);
    if (!out.empty()) (void)sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}
