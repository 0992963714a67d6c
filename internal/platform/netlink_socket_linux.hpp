// One netlink socket for one request, shared by this machine's netlink readers (routes and
// addresses, the packet filter's chains).
#pragma once

#include <linux/netlink.h>

#include <string_view>

#include <libmnl/libmnl.h>

#include "internal/base/error.hpp"

namespace torvane::platform::netlink {

// An errno of a netlink request as an Error, with the sentinels callers branch on.
Error netlinkError(std::string_view what, int errnum);

class Socket {
 public:
  explicit Socket(int protocol = NETLINK_ROUTE);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends the request and runs the answers through cb (nullptr for a plain acknowledgement).
  Status run(nlmsghdr* nlh, std::string_view what, mnl_cb_t cb = nullptr, void* data = nullptr);

 private:
  mnl_socket* nl_;
  int err_ = 0;
};

}  // namespace torvane::platform::netlink
